// A connection's life cycle and flow control without sockets: each case is a script of events on one
// slot, on a fake clock, with what the slot must answer to each.
#include "tunnel/connection_flow.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "tunnel/tunnel_wire.h"

namespace tunnel {

// Google Test finds this overload in the type's namespace and uses it to print a FlowActions value
// in a failed EXPECT_EQ. Only the flags that are set are printed, in table order, so {.release =
// true, .send_close = true} prints "{ release close }".
void PrintTo(const FlowActions& a, std::ostream* os) {
  *os << "{";
  // Each flag is paired with its printed name. The message flags drop their "send_" prefix so a
  // failure line stays short.
  const struct {
    bool on;
    const char* name;
  } flags[] = {{a.shut_both, "shut_both"},     {a.shut_write, "shut_write"},  {a.discard_input, "discard_input"},
               {a.release, "release"},         {a.send_pause, "pause"},       {a.send_resume, "resume"},
               {a.send_one_more, "one_more"},  {a.send_finished, "finished"}, {a.send_close, "close"},
               {a.wake_sender, "wake_sender"}, {a.wake_reader, "wake_reader"}};
  for (const auto& f : flags) {
    if (f.on) *os << " " << f.name;
  }
  *os << " }";
}

namespace {

// The scripts take 1000 as the high mark and 800 as the low one. In PauseRule, data(1001) brings a
// pause message and a write down to 799 held brings a resume.
constexpr FlowMarks kMarks{1000, 800};
// In BacklogBoundOverTime, data(kBound) only pauses. Data above kBound starts the 3 s count, and 4
// * kBound + 1 closes at once.
constexpr size_t kBound = 2 * 1000 + kPauseAllowance;  // the buffer a phone may reach after a pause
// This is the limit passed to start_read. A flowing connection answers with all of it, while after
// one more the answer is kTunnelMaxData.
constexpr size_t kFlowing = 65536;                     // what a flowing connection reads at once

// Each event maps to exactly one ConnectionFlow call in run. kRead and kWritable are queries whose
// answer is checked, and kWait only advances the fake clock.
enum class Event {
  kOpen,
  kConnect,
  kData,
  kFinished,
  kClose,
  kPause,
  kResume,
  kOneMore,  // from the phone
  kRead,
  kLocalEnd,
  kWritten,
  kWriteFailed,  // the local socket
  kWritable,
  kRelease,
  kWait,
};

// The fields are filled by position in the helpers below, in the order event, held, backlog, sent,
// expect, answer. A step left at its defaults asserts that no action and a zero answer came back.
struct Step {
  Event event;
  size_t held = 0;     // kData, kClose, kWritten: bytes in the buffer after the event
  size_t backlog = 0;  // kData, kWritten: what the pause rule counts (0: just the buffer)
  size_t sent = 0;     // kWritten: bytes the socket took; kWait: milliseconds
  FlowActions expect = {};
  size_t answer = 0;  // kRead: bytes to read (0: none); kWritable: 1 when the buffer is written out
};

// A first open expects nothing. A second open of a live slot is written as open({.shut_both =
// true, .release = true}).
Step open(FlowActions expect = {}) { return {Event::kOpen, 0, 0, 0, expect}; }
Step connect() { return {Event::kConnect}; }
Step data(size_t held, FlowActions expect = {}, size_t backlog = 0) { return {Event::kData, held, backlog, 0, expect}; }
Step finished(FlowActions expect) { return {Event::kFinished, 0, 0, 0, expect}; }
Step phone_close(size_t held, FlowActions expect) { return {Event::kClose, held, 0, 0, expect}; }
Step pause() { return {Event::kPause}; }
// The phone's resume and one more always expect wake_reader. That is why the never-opened script
// uses bare {Event::kResume} and {Event::kOneMore} steps, which expect nothing.
Step resume() { return {Event::kResume, 0, 0, 0, {.wake_reader = true}}; }
Step one_more() { return {Event::kOneMore, 0, 0, 0, {.wake_reader = true}}; }
Step read(size_t bytes) { return {Event::kRead, 0, 0, 0, {}, bytes}; }
Step local_end(FlowActions expect) { return {Event::kLocalEnd, 0, 0, 0, expect}; }
Step written(size_t sent, size_t held, FlowActions expect = {}, size_t backlog = 0) {
  return {Event::kWritten, held, backlog, sent, expect};
}
Step write_failed(FlowActions expect) { return {Event::kWriteFailed, 0, 0, 0, expect}; }
// The answer is 1 when wants_write is expected to be true and 0 otherwise.
Step writable(bool yes) { return {Event::kWritable, 0, 0, 0, {}, yes ? 1u : 0u}; }
Step release(FlowActions expect) { return {Event::kRelease, 0, 0, 0, expect}; }
// The milliseconds travel in the sent field. run hands them to clock.advance_ms.
Step wait_ms(int64_t ms) { return {Event::kWait, 0, 0, static_cast<size_t>(ms)}; }

constexpr FlowActions kNone{};
constexpr FlowActions kPauseMessage{.send_pause = true};
constexpr FlowActions kResumeMessage{.send_resume = true};
constexpr FlowActions kOneMoreMessage{.send_one_more = true};
constexpr FlowActions kWakeSender{.wake_sender = true};
constexpr FlowActions kReleased{.release = true};
// This is the answer to a phone that stays above the bound: both directions shut, the slot
// released, and a close message sent to the phone.
constexpr FlowActions kIgnoredPause{.shut_both = true, .release = true, .send_close = true};

// Runs one event; the actions it returned, and the answer of a query.
FlowActions run(ConnectionFlow& flow, const Step& s, base::FakeClock& clock, size_t& answer) {
  // A backlog of 0 means the buffer alone counts. For example, data(10, kPauseMessage, 1100)
  // judges 1100 bytes although only 10 are held, so it crosses the high mark and pauses.
  const size_t backlog = s.backlog > 0 ? s.backlog : s.held;
  switch (s.event) {
    case Event::kOpen: return flow.open();
    case Event::kConnect: flow.connect_done(); return {};
    case Event::kData: return flow.phone_data(s.held, backlog, kMarks, clock);
    case Event::kFinished: return flow.phone_finished();
    case Event::kClose: return flow.phone_close(s.held);
    case Event::kPause: return flow.phone_pause();
    case Event::kResume: return flow.phone_resume();
    case Event::kOneMore: return flow.phone_one_more();
    // start_read returns how many bytes may be read now, and 0 means no read. The flow never hears
    // whether the read happened.
    case Event::kRead: answer = flow.start_read(kFlowing); return {};
    case Event::kLocalEnd: return flow.local_end();
    case Event::kWritten: return flow.written(s.sent, s.held, backlog, kMarks);
    case Event::kWriteFailed: return flow.write_failed();
    case Event::kWritable: answer = flow.wants_write() ? 1 : 0; return {};
    case Event::kRelease: return flow.release();
    case Event::kWait: clock.advance_ms(static_cast<int64_t>(s.sent)); return {};
  }
  // This is reached only if s.event holds a value outside the enum.
  return {};
}

// end is the SlotState expected after the last step. It is checked once, not after every step.
struct Script {
  const char* name;
  std::vector<Step> steps;
  SlotState end;
};

// Each script gets its own clock and flow, so no state passes between scripts. The traces add the
// script name and the 1-based step number to every failure.
void play(const Script& script) {
  SCOPED_TRACE(script.name);
  base::FakeClock clock;
  ConnectionFlow flow;
  for (size_t i = 0; i < script.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& s = script.steps[i];
    size_t answer = 0;
    EXPECT_EQ(run(flow, s, clock, answer), s.expect);
    // For non-query events answer stays 0, so those steps must leave s.answer at 0.
    EXPECT_EQ(answer, s.answer);
  }
  EXPECT_EQ(flow.state(), script.end);
}

TEST(ConnectionFlow, PauseRule) {
  // The one-more count is traced here. 8000 + 197 = 8,197 bytes written after the pause bring the
  // first one more, and 8,196 + 1 bring the next. In the flowing script, the 9000 bytes written
  // before the pause do not count, and 100 + 8097 after it do.
  const Script scripts[] = {
      {"pause once above the high mark, resume once below the low mark",
       {open(), connect(), data(900), data(1001, kPauseMessage), data(1500), written(200, 1300), written(500, 800),
        written(1, 799, kResumeMessage), written(799, 0), data(1000), data(1001, kPauseMessage)},
       SlotState::kOpen},
      {"the channel's unread bytes count towards the backlog",
       {open(), connect(), data(10, kPauseMessage, 1100), written(10, 0, kResumeMessage, 700)},
       SlotState::kOpen},
      {"a paused phone gets one more chunk per 8,196 bytes written above the low mark",
       {open(), connect(), data(20000, kPauseMessage), written(8000, 12000), written(197, 11803, kOneMoreMessage),
        written(8196, 3607), written(1, 3606, kOneMoreMessage), written(9000, 801, kOneMoreMessage),
        written(9000, 800)},  // at the low mark: no more chunks
       SlotState::kOpen},
      {"the count starts again while the phone flows, without a message",
       {open(), connect(), data(900), written(9000, 900), data(1900, kPauseMessage), written(100, 1800),
        written(8097, 1000, kOneMoreMessage)},
       SlotState::kOpen},
      {"a phone that closed gets neither pause rule nor one more",
       {open(), connect(), data(20000, kPauseMessage), phone_close(20000, kWakeSender), written(9000, 11000),
        written(10000, 1000), written(1000, 0, {.discard_input = true, .release = true})},
       SlotState::kReleased},
  };
  // Every script runs even when an earlier one fails, because play uses EXPECT and never ASSERT.
  for (const Script& s : scripts) play(s);
}

TEST(ConnectionFlow, BacklogBoundOverTime) {
  // In the first script, data(kBound + 1) starts the clock. After 2999 ms data is still taken, and
  // after 1 ms more the next data closes. From then on, data answers nothing, read is 0 and
  // nothing is written.
  const Script scripts[] = {
      {"a phone that ignores the pause is closed 3 s after passing the bound",
       {open(), connect(), data(kBound, kPauseMessage), data(kBound + 1), wait_ms(2999), data(kBound + 8192),
        wait_ms(1), data(kBound + 16384, kIgnoredPause), data(kBound + 24576), read(0), writable(false)},
       SlotState::kReleased},
      {"back under the bound, the time starts again",
       {open(), connect(), data(kBound + 1, kPauseMessage), wait_ms(2000), written(100, kBound - 99), data(kBound - 90),
        wait_ms(1500), data(kBound + 1), wait_ms(2999), data(kBound + 2), wait_ms(1), data(kBound + 3, kIgnoredPause)},
       SlotState::kReleased},
      {"a phone that overshoots once and then stops keeps its connection",
       {open(), connect(), data(kBound + 65536, kPauseMessage), wait_ms(60000), written(kBound, 65536, kOneMoreMessage),
        written(65536, 0, kResumeMessage)},
       SlotState::kOpen},
      {"four times the bound closes at once",
       {open(), connect(), data(4 * kBound, kPauseMessage), data(4 * kBound + 1, kIgnoredPause)},
       SlotState::kReleased},
      {"a new open clears the time",
       {open(), connect(), data(kBound + 1, kPauseMessage), wait_ms(2999), open({.shut_both = true, .release = true}),
        connect(), data(kBound + 2, kPauseMessage), wait_ms(2999), data(kBound + 3)},
       SlotState::kOpen},
  };
  // In the overshoot script, the 60 s wait is followed only by writes. No further data arrives,
  // and the slot stays open and ends with a resume.
  for (const Script& s : scripts) play(s);
}

TEST(ConnectionFlow, CloseAndHalfClose) {
  // After the phone's close, its later data(600) is ignored. The slot is released with
  // discard_input only once written brings the held bytes to 0.
  const Script scripts[] = {
      {"the phone closes with data still held: written out first, then released without a word",
       {open(), connect(), read(kFlowing), data(500), phone_close(500, kWakeSender), data(600), read(0),
        local_end(kNone), written(300, 200), writable(true), written(200, 0, {.discard_input = true, .release = true})},
       SlotState::kReleased},
      {"the phone closes with data held and the local peer fails",
       {open(), connect(), data(500), phone_close(500, kWakeSender), write_failed(kReleased), writable(false)},
       SlotState::kReleased},
      {"the phone closes with nothing held",
       {open(), connect(), phone_close(0, {.shut_write = true, .discard_input = true, .release = true}),
        phone_close(0, kNone), data(10)},
       SlotState::kReleased},
      {"the phone closes before the connect finished",
       {open(), data(100), phone_close(100, {.shut_write = true, .discard_input = true, .release = true})},
       SlotState::kReleased},
      {"the phone finishes first, then the local end",
       {open(), connect(), data(3), finished(kWakeSender), written(3, 0, {.shut_write = true}), writable(false),
        data(10), read(kFlowing), local_end({.release = true, .send_close = true})},
       SlotState::kReleased},
      {"the local end first, then the phone finishes",
       {open(), connect(), local_end({.send_finished = true}), read(0), data(100), written(100, 0), writable(true),
        finished(kWakeSender), written(0, 0, kReleased)},
       SlotState::kReleased},
      {"a failed write before the local end shuts the sending side only",
       {open(), connect(), data(100), write_failed(kNone), writable(false), data(50), read(kFlowing),
        local_end({.release = true, .send_close = true})},
       SlotState::kReleased},
      {"a failed write after the local end closes",
       {open(), connect(), local_end({.send_finished = true}), data(100),
        write_failed({.release = true, .send_close = true})},
       SlotState::kReleased},
  };
  // The half-close scripts show that the order matters. Local end first sends finished and waits
  // for the phone's own finish, while phone finish first shuts writing and waits for the local
  // end.
  for (const Script& s : scripts) play(s);
}

TEST(ConnectionFlow, OpenPauseStepsAndRelease) {
  // Two pauses in a row still need only one one_more to allow a single read of kTunnelMaxData.
  // After that read, reads stop again at 0.
  const Script scripts[] = {
      {"nothing is read or written before the connect has finished",
       {open(), read(0), writable(false), connect(), writable(true), read(kFlowing)},
       SlotState::kOpen},
      {"the phone's pause, one more and resume steer the reads",
       {open(), connect(), read(kFlowing), pause(), read(0), one_more(), read(kTunnelMaxData), read(0), resume(),
        read(kFlowing), read(kFlowing), pause(), pause(), one_more(), read(kTunnelMaxData), read(0)},
       SlotState::kOpen},
      {"one more before any read lets one message through",
       {open(), connect(), one_more(), read(kTunnelMaxData), read(0)},
       SlotState::kOpen},
      {"a second open of an open index closes the old connection and starts clean",
       {open(), connect(), pause(), local_end({.send_finished = true}), data(1001, kPauseMessage),
        open({.shut_both = true, .release = true}), read(0), writable(false), connect(), read(kFlowing),
        data(1001, kPauseMessage)},
       SlotState::kOpen},
      {"the server gives the slot up once",
       {open(), connect(), release(kReleased), release(kNone), local_end(kNone), write_failed(kNone), finished(kNone),
        read(0), writable(false)},
       SlotState::kReleased},
      {"a slot never opened answers nothing",
       {data(10),
        finished(kNone),
        phone_close(10, kNone),
        {Event::kPause},
        {Event::kResume},
        {Event::kOneMore},
        read(0),
        release(kNone)},
       SlotState::kFree},
  };
  // The last script shows that a free slot ends in kFree whatever events arrive.
  for (const Script& s : scripts) play(s);
}

}  // namespace
}  // namespace tunnel
