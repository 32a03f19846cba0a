/*
 * Checks the worker's text handling inside the test process, with no adb and no child process.
 * Chunks of input are cut into lines, each line is parsed as a JSON command that changes the
 * inbox, and events go out as single lines of text. The callback given to the splitter and the
 * inbox's line handler share one convention: true means keep reading, false means stop. State
 * carries over between calls, so the order of feeds and commands within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "worker/android.h"
#include "worker/emit.h"
#include "worker/inbox.h"

using zelvor::worker::Inbox;
using zelvor::worker::LineSplitter;
using zelvor::worker::Position;

namespace {

// One splitter takes all the chunks, so a line or a CR LF may span two of them. With finish false,
// text that has no line end yet is left out of the result.
std::vector<std::string> split(const std::vector<std::string>& chunks, bool finish = true) {
  LineSplitter s;
  std::vector<std::string> lines;
  for (const auto& c : chunks)
    s.feed(c, [&](const std::string& l) {
      lines.push_back(l);
      return true;
    });
  if (finish)
    if (auto last = s.finish()) lines.push_back(*last);
  return lines;
}

TEST(LineSplitter, LfCrLfAndLoneCrEachEndALine) {
  EXPECT_EQ(split({"a\nb\r\nc\rd"}), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A CR LF split between two reads is still one line end.
  EXPECT_EQ(split({"a\r", "\nb\r", "", "c\n"}), (std::vector<std::string>{"a", "b", "c"}));
  // LF, CR LF and CR are three line ends here, giving three empty lines. Finishing adds no fourth,
  // because nothing follows the last CR.
  EXPECT_EQ(split({"\n\r\n\r"}), (std::vector<std::string>{"", "", ""}));
  // The first CR ends "x". The second pairs with the LF and ends an empty line, and "y" comes only
  // from finish().
  EXPECT_EQ(split({"x\r\r\ny"}), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(split({"unfinished"}, false), (std::vector<std::string>{}));
}

TEST(LineSplitter, StopsAtTheLineThatAsksForIt) {
  LineSplitter s;
  std::vector<std::string> lines;
  // The callback sees "stop" before its false return ends the feed, so that line is recorded, but
  // "b" from the same chunk is never delivered.
  bool go_on = s.feed("a\nstop\nb\n", [&](const std::string& l) {
    lines.push_back(l);
    return l != "stop";
  });
  EXPECT_FALSE(go_on);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
}

TEST(LineSplitter, LinesPastTheLimitAreDroppedWhole) {
  // The limit counts the text without its line end: eight characters pass, nine are dropped.
  zelvor::platform::LineSplitter s(8);
  std::vector<std::string> lines;
  auto keep = [&](const std::string& l) {
    lines.push_back(l);
    return true;
  };
  s.feed("12345678\n123456789\r\nok\r", keep);
  // The dropped line's end (CR LF split across reads) does not make an empty line.
  s.feed(std::string(100, 'x') + "\r", keep);
  s.feed("\nnext\n", keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"12345678", "ok", "next"}));
  // The count is in lines, not bytes: one for the nine digits and one for the hundred x's.
  EXPECT_EQ(s.dropped(), 2u);
  // An overlong last line without an end is no line either.
  s.feed(std::string(9, 'y'), keep);
  EXPECT_EQ(s.finish(), std::nullopt);
  // Finishing also cleared the overlong state, so "z" starts a fresh line instead of being dropped
  // with the y's.
  s.feed("z", keep);
  EXPECT_EQ(s.finish(), "z");
  EXPECT_EQ(zelvor::platform::LINE_LIMIT, 65536u);
}

TEST(LineSplitter, AHundredMegabyteLineHoldsNoMoreThanTheLimit) {
  LineSplitter s;
  std::vector<std::string> lines;
  const std::string chunk(1 << 20, 'a');
  // The 100 chunks of 1 MiB contain no line end, so they form one line that passes the limit in
  // the first chunk. It must stay dropped across the other 99.
  for (int i = 0; i < 100; ++i)
    s.feed(chunk, [&](const std::string& l) {
      lines.push_back(l);
      return true;
    });
  // The leading LF only ends the dropped line. "{}" must then arrive intact, showing that the
  // splitter recovers.
  s.feed("\n{}\n", [&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"{}"}));
  EXPECT_EQ(s.dropped(), 1u);
}

TEST(Inbox, KeepsOnlyTheNewestPositionAndTakeEmptiesIt) {
  // The test passes lines to handle_line itself, so each result can be checked right after its
  // command.
  Inbox box(Inbox::NoReader{});
  EXPECT_EQ(box.take(), std::nullopt);
  EXPECT_TRUE(box.handle_line(R"({"cmd": "set", "lat": 1, "lon": 2})"));
  EXPECT_TRUE(box.handle_line(R"({"cmd": "set", "lat": 3.5, "lon": -4.25})"));
  EXPECT_EQ(box.take(), (Position{3.5, -4.25}));
  EXPECT_EQ(box.take(), std::nullopt);
  EXPECT_FALSE(box.stopped());
}

TEST(Inbox, ClearDropsThePendingPositionThenRaisesItsFlag) {
  Inbox box(Inbox::NoReader{});
  box.handle_line(R"({"cmd": "set", "lat": 1, "lon": 2})");
  EXPECT_TRUE(box.handle_line(R"({"cmd": "clear"})"));
  EXPECT_TRUE(box.clear_requested());
  EXPECT_EQ(box.take(), std::nullopt);
  // Taking the position does not lower the clear flag. It stays up until it is reset explicitly.
  box.reset_clear_requested();
  EXPECT_FALSE(box.clear_requested());
}

TEST(Inbox, StopEndsReadingAndEndOfInputDoesNotRequestAStop) {
  Inbox stop(Inbox::NoReader{});
  // False is what makes a splitter stop feeding, so the command itself ends the reading. The extra
  // "lat" does no harm.
  EXPECT_FALSE(stop.handle_line(R"({"cmd": "stop", "lat": 1})"));
  EXPECT_TRUE(stop.stop_requested());
  stop.end_input();
  EXPECT_TRUE(stop.stopped());

  // End of input sets stopped() just as in the first half, but stop_requested() stays false, so a
  // caller can tell the two endings apart.
  Inbox eof(Inbox::NoReader{});
  eof.end_input();
  EXPECT_TRUE(eof.stopped());
  EXPECT_FALSE(eof.stop_requested());
}

// An empty position means the line must leave nothing pending.
struct LineCase {
  std::string line;
  std::optional<Position> position;
};

TEST(Inbox, SetCoordinatesAreNumbersOrDecimalTexts) {
  // The raw strings keep \t and \n as JSON escapes, so the parser turns them into real white
  // space, which is trimmed: "\t.5\n" gives 0.5. The magnitude limit is inclusive: -1000000 is
  // accepted and -1000000.5 is refused, while a latitude of 200 passes.
  const std::vector<LineCase> cases = {
      {R"({"cmd": "set", "lat": 48.8584, "lon": 2.2945})", Position{48.8584, 2.2945}},
      {R"({"cmd": "set", "lat": "48.5", "lon": "-2"})", Position{48.5, -2}},
      {R"({"cmd": "set", "lat": " +1e1 ", "lon": "\t.5\n"})", Position{10, 0.5}},
      {R"({"lon": 7, "cmd": "set", "lat": 200, "other": [1]})", Position{200, 7}},  // no range test here
      {R"({"cmd": "set", "lat": 1})", std::nullopt},
      {R"({"cmd": "set", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": "0x10", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": "1,5", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": "", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": "--1", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": null, "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": [1], "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": true, "lon": 1})", std::nullopt},
      {R"({"cmd": "SET", "lat": 1, "lon": 1})", std::nullopt},
      {R"({"cmd": 5, "lat": 1, "lon": 1})", std::nullopt},
      {R"({"lat": 1, "lon": 1})", std::nullopt},
      {R"([{"cmd": "set", "lat": 1, "lon": 1}])", std::nullopt},
      {R"("set")", std::nullopt},
      {"", std::nullopt},
      {"{\"cmd\": \"set\", \"lat\": 1, \"lon\": 1", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
      // Not a number, infinities and absurd magnitudes never go on to a phone.
      {R"({"cmd": "set", "lat": "nan", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": 1, "lon": "-inf"})", std::nullopt},
      {R"({"cmd": "set", "lat": "Infinity", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": 1e308, "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": "1e309", "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": 1e400, "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": 1, "lon": 1)" + std::string(308, '0') + "}", std::nullopt},
      {R"({"cmd": "set", "lat": -1000000.5, "lon": 1})", std::nullopt},
      {R"({"cmd": "set", "lat": -1000000, "lon": 1000000})", Position{-1000000, 1000000}},
      // Nesting beyond the cap is no command.
      {R"({"cmd": "set", "lat": 1, "lon": 2, "x": )" + std::string(100, '[') + std::string(100, ']') + "}",
       std::nullopt},
      {std::string(10'000'000, '['), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh inbox for each case keeps an earlier position from hiding a refused line. Even
    // garbage must return true, or one bad line would end the reading.
    Inbox box(Inbox::NoReader{});
    EXPECT_TRUE(box.handle_line(c.line)) << c.line;
    EXPECT_EQ(box.take(), c.position) << c.line;
    EXPECT_FALSE(box.stopped()) << c.line;
    EXPECT_FALSE(box.clear_requested()) << c.line;
  }
}

TEST(Inbox, AnUnusableLineKeepsThePendingPosition) {
  Inbox box(Inbox::NoReader{});
  box.handle_line(R"({"cmd": "set", "lat": 1, "lon": 2})");
  // A set without "lon" changes nothing: the new latitude 5 is not combined with the pending
  // longitude 2.
  box.handle_line(R"({"cmd": "set", "lat": 5})");
  box.handle_line("garbage");
  EXPECT_EQ(box.take(), (Position{1, 2}));
}

TEST(EventLine, PlainAsciiJsonWithEventThenMessage) {
  using zelvor::worker::event_line;
  EXPECT_EQ(event_line("ready", ""), R"(@@{"event": "ready", "message": ""})");
  EXPECT_EQ(event_line("status", "Caf\xc3\xa9 \"1\"\n"),
            R"(@@{"event": "status", "message": "Caf\u00e9 \"1\"\n"})");
  // Invalid UTF-8 never breaks an event.
  EXPECT_EQ(event_line("error", "RuntimeError: bad \xff"),
            R"(@@{"event": "error", "message": "RuntimeError: bad \ufffd"})");
}

// Records the lines it is given and notes when two writes overlap.
class LineLog : public zelvor::worker::Events {
 public:
  std::vector<std::string> lines;
  std::atomic<bool> writing{false};
  std::atomic<int> overlaps{0};

 protected:
  // exchange() returns the previous value, so true means another thread is still inside. The
  // vector has no lock of its own and relies on the base class to serialise writes.
  void write(const std::string& line) override {
    if (writing.exchange(true)) ++overlaps;
    std::this_thread::yield();  // widens the window a missing lock would leave open
    lines.push_back(line);
    writing = false;
  }
};

TEST(EventLine, EventsHandsOverWholeLinesOneAtATime) {
  LineLog log;
  log.emit("moved", "1.000000, 2.000000");
  log.emit("cleared");
  log.print_plain("Keep awake refused: PreventSystemSleep RuntimeError");
  EXPECT_EQ(log.lines, (std::vector<std::string>{R"(@@{"event": "moved", "message": "1.000000, 2.000000"})",
                                                 R"(@@{"event": "cleared", "message": ""})",
                                                 "Keep awake refused: PreventSystemSleep RuntimeError"}));
  // Lines from several threads at once never overlap.
  log.lines.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      // Odd rounds emit events and even rounds print plain text, so the two paths are also tested
      // against each other, not just against themselves.
      for (int i = 0; i < 200; ++i) {
        if (i % 2)
          log.emit("status", std::to_string(t));
        else
          log.print_plain(std::to_string(t));
      }
    });
  // All threads must be joined before the lines are counted, since the vector is read without a
  // lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.overlaps, 0);
  EXPECT_EQ(log.lines.size(), 8u * 200u);
}

TEST(PositionText, SevenDecimalsJoinedByAComma) {
  using zelvor::worker::android_position_text;
  EXPECT_EQ(android_position_text(48.8584, 2.2945), "48.8584000,2.2945000");
  EXPECT_EQ(android_position_text(1.5, -0.25), "1.5000000,-0.2500000");
  // The value rounds to zero at seven decimals but keeps its minus sign.
  EXPECT_EQ(android_position_text(-0.00000001, 0), "-0.0000000,0.0000000");
  EXPECT_EQ(android_position_text(-90, 180), "-90.0000000,180.0000000");
  // Both values have a 5 in the eighth decimal place and round up: ...675 to ...68 and ...665 to
  // ...67.
  EXPECT_EQ(android_position_text(0.12345675, 0.12345665), "0.1234568,0.1234567");
}

}  // namespace
