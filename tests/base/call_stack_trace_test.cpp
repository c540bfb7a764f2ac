// Crash reports: one report per fatal signal, the process still ends by
// that signal, foreign actions stay in place. Each case runs in a forked
// child whose standard error is captured.
#include "core/base/call_stack_trace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace kuvcore;

namespace {

struct Child {
  int status;
  std::string err;
};

// Runs body in a child process; returns how it ended and its standard error.
Child RunChild(const std::function<void()>& body) {
  FILE* capture = std::tmpfile();
  EXPECT_NE(capture, nullptr);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(capture), STDERR_FILENO);
    body();
    _exit(0);
  }
  Child c{0, ""};
  waitpid(pid, &c.status, 0);
  std::rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) c.err.append(buf, n);
  std::fclose(capture);
  return c;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

bool KilledBy(const Child& c, int sig) { return WIFSIGNALED(c.status) && WTERMSIG(c.status) == sig; }

// Lines between the begin and end markers of a report, or -1 when the
// report is not well formed.
int FrameLines(const std::string& report) {
  std::istringstream in(report);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  int begin = -1, end = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "------- Begin of call stack ------") begin = static_cast<int>(i);
    if (lines[i] == "-------- End of call stack -------") end = static_cast<int>(i);
  }
  if (begin < 1 || end < begin) return -1;
  if (lines[begin - 1].rfind("**** CRITICAL ERROR (SIGNAL NUM ", 0) != 0) return -1;
  return end - begin - 1;
}

void SetDefault(int sig) { std::signal(sig, SIG_DFL); }

void ForeignHandler(int sig) {
  const char msg[] = "foreign handler ran\n";
  if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) _exit(3);
  _exit(40 + sig);
}

}  // namespace

TEST(CallStackTrace, PrintSkipsTheCaptureFrame) {
  CallStackTrace only(0);
  EXPECT_LE(only.GetCount(), 1u);
  std::ostringstream none;
  only.Print(none);
  EXPECT_EQ(none.str(), "");

  CallStackTrace two(2);
  EXPECT_EQ(two.GetCount(), 3u);  // a test body always has more callers
  std::ostringstream out;
  two.Print(out);
  EXPECT_EQ(Count(out.str(), "\n"), 2u);

  CallStackTrace deep(32);
  EXPECT_GT(deep.GetCount(), 3u);
  EXPECT_LE(deep.GetCount(), 33u);
  std::ostringstream all;
  deep.Print(all);
  EXPECT_EQ(Count(all.str(), "\n"), deep.GetCount() - 1);
}

TEST(CallStackTraceHandler, EachFatalSignalReportsOnceAndStillKills) {
  for (int sig : {SIGABRT, SIGILL, SIGBUS, SIGFPE}) {
    Child c = RunChild([sig] {
      for (int s : {SIGABRT, SIGILL, SIGBUS, SIGFPE}) SetDefault(s);  // the sanitizers take some
      CallStackTraceHandler::Set(false);
      CallStackTraceHandler::Set(false);  // twice: the default stays the saved action
      if (!CallStackTraceHandler::IsInstalled(sig)) _exit(9);
      if (sig == SIGABRT) abort();
      raise(sig);
    });
    EXPECT_TRUE(KilledBy(c, sig)) << sig << " status " << c.status;
    EXPECT_EQ(Count(c.err, "**** CRITICAL ERROR (SIGNAL NUM " + std::to_string(sig) + ")\n"), 1u)
        << c.err;
    EXPECT_EQ(Count(c.err, "CRITICAL ERROR"), 1u);
    EXPECT_GT(FrameLines(c.err), 0) << c.err;
  }
}

TEST(CallStackTraceHandler, ForeignHandlerIsLeftInPlace) {
  // A Java virtual machine owns SIGFPE: its handler must keep running
  // instead of a report.
  Child c = RunChild([] {
    std::signal(SIGFPE, ForeignHandler);
    CallStackTraceHandler::Set(false);
    if (CallStackTraceHandler::IsInstalled(SIGFPE)) _exit(9);
    raise(SIGFPE);
  });
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 40 + SIGFPE);
  EXPECT_EQ(c.err, "foreign handler ran\n");

  // An ignored signal stays ignored.
  c = RunChild([] {
    std::signal(SIGBUS, SIG_IGN);
    CallStackTraceHandler::Set(false);
    if (CallStackTraceHandler::IsInstalled(SIGBUS)) _exit(9);
    raise(SIGBUS);
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 7);
  EXPECT_EQ(c.err, "");
}

TEST(CallStackTraceHandler, SegvOnlyWhenAsked) {
  Child c = RunChild([] {
    SetDefault(SIGSEGV);
    CallStackTraceHandler::Set(false);
    raise(SIGSEGV);
  });
  EXPECT_TRUE(KilledBy(c, SIGSEGV)) << c.status;
  EXPECT_EQ(c.err, "");

  c = RunChild([] {
    SetDefault(SIGSEGV);
    CallStackTraceHandler::Set(true);
    raise(SIGSEGV);
  });
  EXPECT_TRUE(KilledBy(c, SIGSEGV)) << c.status;
  EXPECT_EQ(Count(c.err, "**** CRITICAL ERROR (SIGNAL NUM 11)\n"), 1u) << c.err;
}

TEST(CallStackTraceHandler, ReportGoesToTheChosenStream) {
  kuvtest::TempDir dir;
  std::string path = dir.File("report.txt");
  Child c = RunChild([&path] {
    SetDefault(SIGABRT);
    std::ofstream* out = new std::ofstream(path);
    CallStackTraceHandler::SetOutputStream(out);
    CallStackTraceHandler::Set(false);
    raise(SIGABRT);
  });
  EXPECT_TRUE(KilledBy(c, SIGABRT));
  EXPECT_EQ(c.err, "");
  std::ifstream in(path);
  std::stringstream report;
  report << in.rdbuf();
  EXPECT_EQ(Count(report.str(), "**** CRITICAL ERROR (SIGNAL NUM 6)\n"), 1u) << report.str();
  EXPECT_GT(FrameLines(report.str()), 0) << report.str();

  // No stream: no report, and the signal still takes its course.
  c = RunChild([] {
    SetDefault(SIGABRT);
    CallStackTraceHandler::SetOutputStream(nullptr);
    CallStackTraceHandler::Set(false);
    raise(SIGABRT);
  });
  EXPECT_TRUE(KilledBy(c, SIGABRT));
  EXPECT_EQ(c.err, "");
}

TEST(CallStackTraceHandler, SetSignalRangeAndReinstall) {
  errno = 0;
  EXPECT_EQ(CallStackTraceHandler::SetSignal(0), -1);
  EXPECT_EQ(CallStackTraceHandler::SetSignal(32), -1);
  EXPECT_EQ(CallStackTraceHandler::SetSignal(-3), -1);
  EXPECT_FALSE(CallStackTraceHandler::IsInstalled(32));
  // Installed twice over the default, then raised: the default action is
  // what runs after the report (here SIGUSR2's, which terminates).
  Child c = RunChild([] {
    SetDefault(SIGUSR2);
    if (CallStackTraceHandler::SetSignal(SIGUSR2) != 0) _exit(8);
    if (CallStackTraceHandler::SetSignal(SIGUSR2) != 0) _exit(8);
    raise(SIGUSR2);
  });
  EXPECT_TRUE(KilledBy(c, SIGUSR2)) << c.status;
  EXPECT_EQ(Count(c.err, "CRITICAL ERROR"), 1u);
}
