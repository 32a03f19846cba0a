// The automatic note: empty at start, text and stamp replaced together.
#include <gtest/gtest.h>

#include <thread>

#include "app/globals.h"
#include "app/objects.h"

namespace {

TEST(AutoNote, StartsEmptyAndEachNoteReplacesTheLast) {
  auto first = zelvor::auto_note();
  EXPECT_EQ(first.dump(), R"({"text":"","stamp":0})");
  double before = zelvor::wall_seconds();
  zelvor::auto_say("iPhone pairing: done");
  auto a = zelvor::auto_note();
  EXPECT_EQ(a["text"], "iPhone pairing: done");
  EXPECT_GE(a["stamp"].get<double>(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  zelvor::auto_say("iPhone pairing: done");
  auto b = zelvor::auto_note();
  EXPECT_EQ(b["text"], "iPhone pairing: done");
  EXPECT_GT(b["stamp"].get<double>(), a["stamp"].get<double>());
  zelvor::auto_say("Automatic setup: next");
  EXPECT_EQ(zelvor::auto_note()["text"], "Automatic setup: next");
}

}  // namespace
