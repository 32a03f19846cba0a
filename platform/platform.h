#pragma once
// The operating-system layer: one header per concern, a POSIX and a Windows implementation.
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/keep_awake.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/arguments.h"
#include "platform/log_once.h"
#include "platform/streams.h"
