// Pause, resume, flush and close of the call-trace recorder: the state table
// over the flags and the file contents.
#include <gtest/gtest.h>

#include <string>

#include "core/base/trace.h"
#include "trace_decoder.h"

using namespace tracetest;

namespace {

// A state combines two independent facts: whether a trace file is open and whether recording is
// enabled.
enum class From { kClosedEnabled, kClosedDisabled, kOpenActive, kOpenPaused };
enum class Op { kPause, kResume, kFlush, kClose };

// These labels end up in the failure message of a table row. The last enumerator is handled by
// default, so a new one needs its own case or it is reported under the wrong name.
const char* Name(From f) {
  switch (f) {
    case From::kClosedEnabled: return "closed, enabled";
    case From::kClosedDisabled: return "closed, disabled";
    case From::kOpenActive: return "open, active";
    default: return "open, paused";
  }
}

const char* Name(Op op) {
  switch (op) {
    case Op::kPause: return "pause";
    case Op::kResume: return "resume";
    case Op::kFlush: return "flush";
    default: return "close";
  }
}

// There is no default here: an Op added without a case would leave the state untouched.
void Apply(Op op) {
  switch (op) {
    case Op::kPause: KUVTRACE_Pause(); break;
    case Op::kResume: KUVTRACE_Resume(); break;
    case Op::kFlush: KUVTRACE_Flush(); break;
    case Op::kClose: KUVTRACE_Close(); break;
  }
}

}  // namespace

using TraceControl = TraceTest;

// Runs all 16 pairs of state and operation. Each row starts from Reset, builds its state through
// the public calls, applies one operation, checks the flags, and then closes and decodes the file.
TEST_F(TraceControl, StateTable) {
  struct Row {
    From from;
    Op op;
    // In every row active equals enabled and open together: resuming with no file sets enabled
    // only.
    bool enabled, active, open;
    // Records (thread records left out) of the file open during the step,
    // after a final close; for the closed states, of a file opened after it.
    const char* file;
  } rows[] = {
      {From::kClosedEnabled, Op::kPause, false, false, false, ""},
      {From::kClosedEnabled, Op::kResume, true, false, false, "R P"},
      {From::kClosedEnabled, Op::kFlush, true, false, false, "R P"},
      {From::kClosedEnabled, Op::kClose, true, false, false, "R P"},
      {From::kClosedDisabled, Op::kPause, false, false, false, ""},
      {From::kClosedDisabled, Op::kResume, true, false, false, "R P"},
      {From::kClosedDisabled, Op::kFlush, false, false, false, ""},
      {From::kClosedDisabled, Op::kClose, false, false, false, ""},
      {From::kOpenActive, Op::kPause, false, false, true, "R P"},
      {From::kOpenActive, Op::kResume, true, true, true, "R R P"},
      {From::kOpenActive, Op::kFlush, true, true, true, "R S1 F P"},
      {From::kOpenActive, Op::kClose, true, false, false, "R P"},
      {From::kOpenPaused, Op::kPause, false, false, true, "R P"},
      {From::kOpenPaused, Op::kResume, true, true, true, "R P R P"},
      {From::kOpenPaused, Op::kFlush, false, false, true, "R P"},
      {From::kOpenPaused, Op::kClose, false, false, false, "R P"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Name(row.from)) + " + " + Name(row.op));
    Reset();
    // The counter gives each row its own file, so no row can read what an earlier one left.
    std::string path = Path(("state" + std::to_string(n++) + ".trace").c_str());
    bool open_state = row.from == From::kOpenActive || row.from == From::kOpenPaused;
    if (open_state) Open(path);
    // Pausing has to come after opening: a file opened while disabled holds no R, as the empty
    // closed, disabled rows show.
    if (row.from == From::kClosedDisabled || row.from == From::kOpenPaused) KUVTRACE_Pause();

    Apply(row.op);
    // The flags are read before the closed rows open their file below, since opening changes
    // active and _gTrace.
    EXPECT_EQ(_gTraceEnabled.load(), row.enabled);
    EXPECT_EQ(_gTraceActive.load(), row.active);
    EXPECT_EQ(_gTrace != nullptr, row.open);

    if (!open_state) Open(path);  // starts active or paused by the flag
    KUVTRACE_Close();
    Bytes closed = ReadFile(path);
    KUVTRACE_Close();  // a second close does nothing
    EXPECT_EQ(ReadFile(path), closed);
    TraceFile f = Decode(closed);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.Types(false), row.file);
  }
}

TEST_F(TraceControl, RequestedFlushWritesUpToItsStartRecord) {
  std::string path = Path("flush.trace");
  Open(path);
  KUVTRACE_Event(1, 0, L"a");
  KUVTRACE_Event(2, 0, L"b");
  KUVTRACE_Flush();
  // The file is read while still open, so it shows just what the flush has written out.
  TraceFile now = DecodeFile(path);
  ASSERT_TRUE(now.ok) << now.error;
  // F is missing because it is recorded after the write-out; it reaches the file with the next
  // one, here the close.
  EXPECT_EQ(now.Types(false), "R E E S1");
  KUVTRACE_Event(3, 0, L"c");
  KUVTRACE_Close();
  TraceFile after = DecodeFile(path);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.Types(false), "R E E S1 F E P");
}

TEST_F(TraceControl, PauseDropsRecordsUntilResume) {
  std::string path = Path("pause.trace");
  Open(path);
  KUVTRACE_Event(1, 0, L"");
  KUVTRACE_Pause();
  // Neither this event nor the Begin below may leave a trace: the expected list has nothing
  // between P and the second R.
  KUVTRACE_Event(2, 0, L"");
  KUVTRACE_Begin(kuvcore::trace::kGraphNewNode, KUVTRACE_END);
  EXPECT_FALSE(KUVTRACE_Selected(kuvcore::trace::kGraphNewNode));
  KUVTRACE_Resume();
  KUVTRACE_Event(3, 0, L"");
  KUVTRACE_Close();
  TraceFile f = DecodeFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.Types(false), "R E P R E P");
}

TEST_F(TraceControl, ControlRecordsNeverRunPastTheBuffer) {
  // Resume writes a record on every call without the 1024-byte room test;
  // a full buffer is written out first instead of overflowing.
  std::string path = Path("resumes.trace");
  // With 1024 asked for as the buffer size, 2000 resume records would overrun it even at one byte
  // each, so the buffer has to be written out along the way.
  Open(path, 1024);
  for (int i = 0; i < 2000; ++i) KUVTRACE_Resume();
  for (int i = 0; i < 500; ++i) KUVTRACE_Flush();
  KUVTRACE_Close();
  TraceFile f = DecodeFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  int resumes = 0, requested = 0;
  for (const TraceRecord& r : f.records) {
    if (r.type == 1) ++resumes;
    // Type 7 starts a flush, and reason 1 marks one asked for through KUVTRACE_Flush; starts with
    // another reason are not counted.
    if (r.type == 7 && r.reason == 1) ++requested;
  }
  // One resume record comes from Open, the other 2000 from the loop.
  EXPECT_EQ(resumes, 2001);
  EXPECT_EQ(requested, 500);
}
