// The automatic note: empty at start, text and stamp replaced together.
#include <gtest/gtest.h>

#include <thread>

#include "app/settings.h"
#include "app/auto_note.h"
#include "platform/clock.h"

namespace {

// Takes a snapshot with note() after each say() and compares them, so text and stamp are both
// judged through the call that readers use.
TEST(AutoNote, StartsEmptyAndEachNoteReplacesTheLast) {
  zelvor::AutoNote note;
  auto first = note.note();
  EXPECT_EQ(first.dump(), R"({"text":"","stamp":0})");
  double before = zelvor::platform::wall_clock();
  note.say("iPhone pairing: done");
  auto a = note.note();
  EXPECT_EQ(a["text"], "iPhone pairing: done");
  EXPECT_GE(a["stamp"].get<double>(), before);
  // The repeated text is identical, so only the stamp can show that the second say() counted. The
  // check is strict, so the clock must move on first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  note.say("iPhone pairing: done");
  auto b = note.note();
  EXPECT_EQ(b["text"], "iPhone pairing: done");
  EXPECT_GT(b["stamp"].get<double>(), a["stamp"].get<double>());
  note.say("Automatic setup: next");
  EXPECT_EQ(note.note()["text"], "Automatic setup: next");
}

}  // namespace
