#pragma once
// The operating-system layer: one header per concern, a POSIX and a Windows implementation.
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/process.h"
