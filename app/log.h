#pragma once
// Standard streams and the log file of the application.
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "platform/log_once.h"

namespace zelvor {

// Rebuilds missing standard streams (see platform/streams.h). Called first in every process mode.
void ensure_streams() noexcept;

// In the installed executable (`settings.compiled`): creates the data folder, moves a non-empty "zelvor.log"
// to "zelvor.old.log" and points standard output and standard error at a new, empty "zelvor.log". A
// development run keeps its output where it is. File-system failures end it quietly at that step.
// `beside_another`: another instance runs and "zelvor.log" is its log; this process writes
// "zelvor-<process id>.log" instead. So does a process whose "zelvor.log" cannot be opened (on Windows a
// running instance holds it), so that its lines, the page address among them, are somewhere to be found.
void start_log(const ProcessSettings& settings, bool beside_another = false);

// start_log for the roles that run with administrator rights ("--admin-task", "--setup-prereqs"): the log
// lies where only administrators can change anything, so that no link the user plants turns the log's move
// and creation into a write elsewhere. Windows: "zelvor.log" in elevated_log_folder(), made with an
// administrators-only access list when missing and not used unless administrators alone can change it.
// POSIX, where no role is elevated: the data folder, used only when it is a real folder (not a link) of this
// account or root's that nobody else can write to. A folder that fails the test gets one line on standard
// error and no log.
void start_elevated_log(const ProcessSettings& settings);
// Where the elevated roles log: the folder "Zelvor" in ProgramData as the system names it; on POSIX the data
// folder `data_dir`.
std::filesystem::path elevated_log_folder(const std::filesystem::path& data_dir);

// The steps of start_log in `folder`, whatever `compiled` says. True once the output goes to a log.
bool start_log_in(const std::filesystem::path& folder, bool beside_another = false) noexcept;

// "zelvor-<process id>.log": the log of a process that runs beside another instance.
std::string own_log_name();

// log_once and its table live in platform/ so that every folder can use them.
using platform::_noted;
using platform::log_once;
using platform::OnceLog;

}  // namespace zelvor
