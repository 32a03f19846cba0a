// The elevated task: its command line, the decoding of its argument, its PowerShell script and its exit
// codes, on a scripted PC.
#include <gtest/gtest.h>

#include "tests/windows_setup/fake_pc.h"

using namespace zelvor::windows_setup;
using zelvor::testing::decode_encoded_command;
using zelvor::testing::Elevation;
using zelvor::testing::encoded_script;
using zelvor::testing::FakePc;

namespace {

std::string b64(const std::string& text) { return base64_encode(text); }

// The script for names already written as PowerShell literals.
std::string script_for(const std::vector<std::string>& quoted) {
  // The profiles are read once into $p, then every name adds one statement that filters that list.
  // Only for one name or more: with none this would still return the first statement, while
  // network_script({}) is expected to be empty.
  std::string s = "$p = @(NetConnection\\Get-NetConnectionProfile)";
  for (const auto& q : quoted)
    s += "; $p | Where-Object { $_.InterfaceAlias -eq " + q +
         " } | NetConnection\\Set-NetConnectionProfile -NetworkCategory Private";
  return s;
}

// What the elevated task hands to PowerShell: the module from the system folder first.
std::string elevated_script(const std::vector<std::string>& quoted) {
  // Joined by std::filesystem, so the separators after System32 are those of the machine running
  // the test, the same way the expected path must come out on Linux.
  std::filesystem::path manifest = std::filesystem::path("C:\\Windows\\System32") / "WindowsPowerShell" /
                                   "v1.0" / "Modules" / "NetConnection" / "NetConnection.psd1";
  // -ErrorAction Stop turns a failed import into an error that catch sees. The script then ends
  // with 1 before any network profile is touched.
  return "try { Import-Module -Name '" + utf8_of_path(manifest) + "' -ErrorAction Stop } catch { exit 1 }; " +
         script_for(quoted);
}

}  // namespace

TEST(ParameterLine, QuotedForTheCRuntime) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--admin-task", "network-private", "WyJXaS1GaSJd"}, "--admin-task network-private WyJXaS1GaSJd"},
      {{"--admin-task", "repair-apple", "C:\\Program Files\\x"},
       "--admin-task repair-apple \"C:\\Program Files\\x\""},
      {{"C:\\Program Files\\x\\"}, "\"C:\\Program Files\\x\\\\\""},
      {{"C:\\plain\\"}, "C:\\plain\\"},
      {{""}, "\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parameter_line(c.args), c.line);
}

TEST(RunAdminTask, OnlyListedJobsStartTheProgramItself) {
  // Pins both the names and their order, so a new job has to be added here on purpose.
  EXPECT_EQ(std::vector<std::string>(ADMIN_TASKS.begin(), ADMIN_TASKS.end()),
            (std::vector<std::string>{"repair-apple", "network-private"}));
  FakePc fake;
  auto pc = fake.pc();
  // Names are compared whole and by case: a trailing space or capitals are enough to be turned
  // down before anything is elevated.
  for (std::string bad : {"", "network", "repair-apple ", "REPAIR-APPLE", "--selftest"})
    EXPECT_EQ(run_admin_task(pc, bad, {}, std::chrono::seconds(5)), std::nullopt) << bad;
  EXPECT_TRUE(fake.elevations.empty()) << "no prompt for a name that is not a job";

  // The answer 1 must come back as it is: run_admin_task passes on the job's exit code and does
  // not turn a failure into an empty result.
  fake.elevate_answer = [](const Elevation&) { return std::optional<std::uint32_t>(1); };
  EXPECT_EQ(run_admin_task(pc, "repair-apple", {}, std::chrono::seconds(1200)), 1u);
  ASSERT_EQ(fake.elevations.size(), 1u);
  EXPECT_EQ(fake.elevations[0].file, pc.self) << "the program's own path, never argument 0";
  EXPECT_EQ(fake.elevations[0].parameters, "--admin-task repair-apple");
  EXPECT_EQ(fake.elevations[0].wait, std::chrono::seconds(1200));
  ASSERT_EQ(fake.said.size(), 1u);
  EXPECT_EQ(fake.said[0],
            "The administrator's task repair-apple writes its log to " +
                utf8_of_path(std::filesystem::path("C:\\ProgramData") / "Zelvor" / "zelvor.log"))
      << "the user's log says where the elevated one is";

  // The user said No; the job outlasted the wait.
  fake.elevate_answer = [](const Elevation&) { return std::optional<std::uint32_t>(); };
  // An empty answer stays empty while 259 is handed on as a number, so a caller can tell a refused
  // prompt from a job that was started.
  EXPECT_EQ(run_admin_task(pc, "network-private", {"W10="}, std::chrono::seconds(120)), std::nullopt);
  fake.elevate_answer = [](const Elevation&) { return std::optional<std::uint32_t>(259); };
  EXPECT_EQ(run_admin_task(pc, "network-private", {"W10="}, std::chrono::seconds(120)), 259u);

  // Without its own path the program prompts for nothing.
  pc.self.clear();
  // The list already holds the elevations of the calls above, so the count is compared instead of
  // testing for an empty list.
  size_t before = fake.elevations.size();
  EXPECT_EQ(run_admin_task(pc, "repair-apple"), std::nullopt);
  EXPECT_EQ(fake.elevations.size(), before);
}

TEST(DecodeNames, TheArgumentTable) {
  // An empty optional means the argument is refused; an empty list is a valid argument that names
  // nothing. Objects give their keys in the order of the text, b before a. The nesting cap is 64:
  // 65 brackets are refused, while 1 + 63 pass and the inner 63 pairs become one text item.
  struct Case {
    const char* what;
    std::string arg;
    std::optional<std::vector<std::string>> names;
  } cases[] = {
      {"two names", b64(R"(["Wi-Fi", "Ethernet 2"])"), std::vector<std::string>{"Wi-Fi", "Ethernet 2"}},
      {"empty list", b64("[]"), std::vector<std::string>{}},
      {"escapes", b64(R"(["WLAN Caf\u00e9"])"), std::vector<std::string>{"WLAN Caf\xc3\xa9"}},
      {"characters outside the alphabet are skipped", "WyJ\nh I l0=*", std::vector<std::string>{"a"}},
      {"items turned into text", b64(R"([1, true, null, "x", 2.5])"),
       std::vector<std::string>{"1", "True", "None", "x", "2.5"}},
      {"an object's items are its keys", b64(R"({"b": 1, "a": 2})"), std::vector<std::string>{"b", "a"}},
      {"a text's items are its characters", b64(R"("ab")"), std::vector<std::string>{"a", "b"}},
      {"three Base64 characters", "WyJ", std::nullopt},
      {"padding in the middle", "W1=dXQ==", std::nullopt},
      {"a character beyond ASCII", "W10\xc3\xa9=", std::nullopt},
      {"invalid UTF-8", b64("[\"\xff\"]"), std::nullopt},
      {"a byte-order mark", b64("\xef\xbb\xbf[]"), std::nullopt},
      {"bad JSON", b64("{"), std::nullopt},
      {"a number", b64("5"), std::nullopt},
      {"true", b64("true"), std::nullopt},
      {"null", b64("null"), std::nullopt},
      {"nothing", "", std::nullopt},
      {"nested past the cap", b64(std::string(65, '[') + std::string(65, ']')), std::nullopt},
      {"nested to the cap", b64("[" + std::string(63, '[') + std::string(63, ']') + "]"),
       std::vector<std::string>{std::string(63, '[') + std::string(63, ']')}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_names(c.arg), c.names) << c.what;
}

TEST(NetworkScript, QuotesEveryNameSoItStaysOneText) {
  // No names give no script at all, not even the statement that reads the profiles.
  EXPECT_EQ(network_script({}), "");
  EXPECT_EQ(network_script({"Wi-Fi"}), script_for({"'Wi-Fi'"}));
  EXPECT_EQ(network_script({"O'Brien's Wi-Fi", "Eth"}), script_for({"'O''Brien''s Wi-Fi'", "'Eth'"}));
  // PowerShell also ends a single-quoted text at the typographic quotes: they are doubled as well.
  EXPECT_EQ(network_script({"Bob\xe2\x80\x99s'; Remove-Item C:\\ -Recurse; '"}),
            script_for({"'Bob\xe2\x80\x99\xe2\x80\x99s''; Remove-Item C:\\ -Recurse; '''"}));
  // Each of the three typographic quotes is doubled with itself, not with a plain apostrophe; the
  // plain ones at both ends are the delimiters.
  EXPECT_EQ(ps_quote("\xe2\x80\x98\xe2\x80\x9a\xe2\x80\x9b"),
            "'\xe2\x80\x98\xe2\x80\x98\xe2\x80\x9a\xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9b'");
}

// -InterfaceAlias reads its value as a pattern: a connection named "*" would turn every network Private.
// Each name is compared whole, as plain text.
TEST(NetworkScript, WildcardCharactersInANameMatchOnlyThatName) {
  for (std::string name : {"*", "a[bc]", "Wi-Fi?", "`*"}) {
    std::string script = network_script({name});
    EXPECT_EQ(script.find("-InterfaceAlias"), std::string::npos) << name;
    EXPECT_EQ(script.find("-like"), std::string::npos) << name;
    // The closing " }" is part of the search, so the quoted name has to be the whole right side of
    // the comparison with nothing after it.
    EXPECT_NE(script.find("$_.InterfaceAlias -eq " + ps_quote(name) + " }"), std::string::npos) << script;
  }
}

TEST(AdminTaskMain, NetworkPrivateHandsTheDecodedScriptToPowerShell) {
  // Each name carries two apostrophes, so the long list tests the quoting and the limit on the
  // number of names together.
  auto many = [](int n) {
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i) names.push_back("Net '" + std::to_string(i) + "'");
    return names;
  };
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string script;
  } cases[] = {
      {"no names", {}, ""},
      {"one name with quotes", {"O'Brien's Wi-Fi"}, elevated_script({"'O''Brien''s Wi-Fi'"})},
      {"25 names, 20 kept", many(25), ""},
  };
  {
    // Name 7 is Net '7' and becomes 'Net ''7''': each inner apostrophe is doubled and one more
    // closes the text. Only 1 to 20 are expected; 21 to 25 are dropped without changing the exit
    // code.
    std::vector<std::string> quoted;
    for (int i = 1; i <= 20; ++i) quoted.push_back("'Net ''" + std::to_string(i) + "'''");
    cases[2].script = elevated_script(quoted);
  }
  for (const auto& c : cases) {
    FakePc fake;
    // PowerShell's output is arbitrary here because the result must not depend on it.
    fake.answer = [](const Command&) { return std::optional<std::string>("anything"); };
    // The third argument must change neither the script nor the exit code.
    EXPECT_EQ(admin_task_main(fake.pc(), {"network-private", encode_names(c.names), "ignored"}), 0) << c.what;
    // Exactly one start, even for no names: the script is then empty, but PowerShell is still run.
    ASSERT_EQ(fake.commands.size(), 1u) << c.what;
    const auto& cmd = fake.commands[0];
    ASSERT_EQ(cmd.argv.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(cmd.argv.begin(), cmd.argv.begin() + 4),
              (std::vector<std::string>{fake.program("powershell"), "-NoProfile", "-NonInteractive",
                                        "-EncodedCommand"}))
        << "PowerShell from the system folder, never from the search path";
    EXPECT_EQ(cmd.limit, std::chrono::seconds(60));
    EXPECT_EQ(decode_encoded_command(cmd.argv[4]), c.script) << c.what;
    // The two helpers read the same script, one from the encoded argument and one from the whole
    // command line, so they must agree.
    EXPECT_EQ(encoded_script(cmd.argv), c.script);
  }
  // PowerShell missing still counts as handed over.
  FakePc missing;
  EXPECT_EQ(admin_task_main(missing.pc(), {"network-private", encode_names({"Wi-Fi"})}), 0);
  // One attempt is made and not repeated.
  EXPECT_EQ(missing.commands.size(), 1u);
}

TEST(AdminTaskMain, ExitCodeTwoForBadJobsAndRepairIgnoresExtraArguments) {
  // The first case has no job name at all, the second an unknown one; the rest name a real job
  // whose argument is absent or cannot be decoded.
  struct Case {
    std::vector<std::string> args;
  } bad[] = {
      {{}},
      {{"network"}},
      {{"network-private"}},
      {{"network-private", "WyJ"}},
      {{"network-private", b64("\xff")}},
      {{"network-private", b64("{")}},
      {{"network-private", b64("5")}},
  };
  for (const auto& c : bad) {
    FakePc fake;
    // back() on an empty list is undefined, so the case without arguments gets a name of its own.
    EXPECT_EQ(admin_task_main(fake.pc(), c.args), 2) << (c.args.empty() ? "<none>" : c.args.back());
    EXPECT_TRUE(fake.commands.empty()) << "PowerShell is not started";
    EXPECT_TRUE(fake.said.empty()) << "nothing printed";
  }
  // repair-apple with a running service: 0 at once; a further argument changes nothing.
  FakePc fake;
  // The function is stored in the very object it refers to, so `fake` must stay in place while it
  // is used. Anything but the query of Apple's service gets no answer.
  fake.answer = [&fake](const Command& c) -> std::optional<std::string> {
    if (c.argv == std::vector<std::string>{fake.program("sc"), "query", APPLE_SERVICE})
      return zelvor::testing::sc_state("RUNNING");
    return std::nullopt;
  };
  EXPECT_EQ(admin_task_main(fake.pc(), {"repair-apple", "C:\\Program Files\\x"}), 0);
  // The one command is the query: a service found running ends the repair before it looks at
  // anything else.
  EXPECT_EQ(fake.commands.size(), 1u);
  // And without it running and nothing to install it: 1.
  FakePc none;
  // With no answers set, neither the service query nor any install step can succeed.
  EXPECT_EQ(admin_task_main(none.pc(), {"repair-apple"}), 1);
}
