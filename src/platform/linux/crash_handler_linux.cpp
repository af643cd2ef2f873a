/*
 * Leaves a JSON event on disk when a fatal signal ends the process, and lists the current stack
 * and the loaded modules for other code. InstallFatalHandler prepares all that the handler needs:
 * the folder, the earlier signal actions and a spare stack. OnFatalSignal then writes one event
 * from that state and hands the signal to the earlier action. SetFatalEventTail supplies the
 * closing part of the event ahead of time, and ThreadCrashStack gives further threads a spare
 * stack of their own.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crash_event_tail.h"
#include "platform/crash_handler.h"

namespace quor::platform {
namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// backtrace fills from the innermost call, so a deeper stack loses its oldest calls.
constexpr int kMaxFrames = 128;

// State read by the handler. Written only outside it, under stateMutex; the handler reads
// through atomics and never frees or locks anything.
std::mutex stateMutex;
// A fixed array, so the handler can read the path without allocating; a longer path is cut to
// PATH_MAX - 1 bytes.
char folderPath[PATH_MAX];
std::atomic<bool> installed{false};
// Indexed by signal number; only the entries for kFatalSignals are filled.
struct sigaction previousActions[NSIG];

CrashEventTail eventTail;  // replaced under stateMutex

// An alternate stack belongs to one thread: this one serves the thread that calls
// InstallFatalHandler.
alignas(16) char alternateStack[64 * 1024];

// --- async-signal-safe writing ---------------------------------------------------------

struct Writer {
  int fd;
  bool ok = true;

  void Raw(const char* data, std::size_t size) {
    // write may take fewer bytes than asked, so the loop sends the rest. After an error ok stays
    // false, later calls write nothing, and WriteFatalEvent drops the file.
    while (ok && size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        ok = false;
        return;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  void Text(const char* text) { Raw(text, std::strlen(text)); }
  void Unsigned(unsigned long long value, unsigned base) {
    char digits[32];
    int count = 0;
    // Digits come out lowest first and are reversed below: 26 in base 16 gives 'a', '1' and is
    // written as "1a". The test at the end lets 0 still write one digit.
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    char out[32];
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    Raw(out, static_cast<std::size_t>(count));
  }
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "SIGNAL";
}

const char* SignalDescription(int signal) {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGABRT: return "Aborted";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    case SIGILL: return "Illegal instruction";
  }
  return "Fatal signal";
}

// Builds "<folder>/fatal-<seconds>-<pid><suffix>" into `out`.
void EventPath(char* out, std::size_t size, unsigned long long seconds, const char* suffix) {
  // Both helpers stop one byte short of size, which keeps room for the closing zero; a path that
  // is too long is cut.
  std::size_t used = 0;
  const auto append = [&](const char* text) {
    while (*text != '\0' && used + 1 < size) out[used++] = *text++;
  };
  const auto appendNumber = [&](unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && used + 1 < size) out[used++] = digits[--count];
  };
  append(folderPath);
  append("/fatal-");
  appendNumber(seconds);
  append("-");
  appendNumber(static_cast<unsigned long long>(::getpid()));
  append(suffix);
  out[used] = '\0';
}

void WriteFatalEvent(int signal) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char tempPath[PATH_MAX + 64];
  char finalPath[PATH_MAX + 64];
  // Read once, so both file names and the timestamp in the event agree.
  const auto seconds = static_cast<unsigned long long>(now.tv_sec);
  EventPath(tempPath, sizeof tempPath, seconds, ".json.tmp");
  EventPath(finalPath, sizeof finalPath, seconds, ".json");

  const int fd = ::open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Writer out{fd};

  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);

  out.Text("{\"exception\":{\"values\":[{\"type\":\"");
  out.Text(SignalName(signal));
  out.Text("\",\"value\":\"");
  out.Text(SignalDescription(signal));
  out.Text("\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
  out.Unsigned(static_cast<unsigned>(signal), 10);
  out.Text("}}},\"stacktrace\":{\"frames\":[");
  // Oldest first.
  for (int i = count - 1; i >= 0; --i) {
    out.Text("{\"instruction_addr\":\"0x");
    out.Unsigned(reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    // The innermost frame, index 0, is written last and takes no comma: with three frames, 2 and 1
    // get one.
    out.Text(i > 0 ? "\"}," : "\"}");
  }
  out.Text("]}}]},\"timestamp\":");
  out.Unsigned(seconds, 10);
  out.Text(",");
  // The tail follows the comma just written, so it must hold the remaining members and the closing
  // brace of the event, as the fallback text does.
  const std::string* tail = eventTail.Current();
  if (tail != nullptr) {
    out.Raw(tail->data(), tail->size());
  } else {
    out.Text("\"level\":\"fatal\",\"platform\":\"native\"}");
  }
  // The final name appears only after the whole event has reached the disk, so a .json file is
  // never half written.
  const bool written = out.ok && ::fsync(fd) == 0;
  ::close(fd);
  if (written) {
    ::rename(tempPath, finalPath);
  } else {
    ::unlink(tempPath);
  }
}

std::atomic<bool> handling{false};

void OnFatalSignal(int signal, siginfo_t*, void*) {
  // The calls below may change errno, and the interrupted code must find its own value if it goes
  // on.
  const int savedErrno = errno;
  // One report per process, even when several threads fault together.
  if (installed.load() && !handling.exchange(true)) WriteFatalEvent(signal);
  // Let the previous disposition (normally: terminate with a core) take the signal; it is
  // blocked while we run, so the raise lands as soon as we return.
  ::sigaction(signal, &previousActions[signal], nullptr);
  ::raise(signal);
  errno = savedErrno;
}

int CollectImage(dl_phdr_info* info, size_t, void* data) {
  auto* images = static_cast<std::vector<LoadedImage>*>(data);
  LoadedImage image;
  // This is the offset added to the file's own addresses: with base 0x7f0000000000, address
  // 0x7f0000001234 is 0x1234 in the image.
  image.base = static_cast<std::uintptr_t>(info->dlpi_addr);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    image.path = info->dlpi_name;
  } else if (images->empty()) {
    // The main program comes first and has no name, so its path is read from /proc. readlink adds
    // no closing zero, hence the explicit length.
    char path[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size > 0) image.path.assign(path, static_cast<std::size_t>(size));
  } else {
    return 0;  // the vDSO and other nameless entries
  }
  images->push_back(std::move(image));
  return 0;
}

}  // namespace

std::vector<std::uintptr_t> CaptureStackTrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::vector<std::uintptr_t> result;
  // Frame 0 is this function itself, so the trace starts at its caller.
  for (int i = 1; i < count; ++i) result.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return result;
}

const char* LoadedImageFormat() { return "elf"; }

std::vector<LoadedImage> LoadedImages() {
  std::vector<LoadedImage> images;
  ::dl_iterate_phdr(CollectImage, &images);
  return images;
}

void InstallFatalHandler(const std::filesystem::path& folder) {
  std::lock_guard lock(stateMutex);
  const std::string path = folder.string();
  std::strncpy(folderPath, path.c_str(), sizeof folderPath - 1);
  folderPath[sizeof folderPath - 1] = '\0';
  // A repeated call only changes the folder. Going on would save OnFatalSignal as its own previous
  // action, and the raise in it would then never reach the original one.
  if (installed.load()) return;

  // backtrace() loads its unwinder on first use, which must not happen inside a handler.
  void* warmUp[2];
  ::backtrace(warmUp, 2);

  // A stack overflow leaves no stack for the handler; give this thread a spare one.
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // Without SA_ONSTACK the handler would run on the overflowed stack; SA_SIGINFO selects the
  // three-argument form.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, &previousActions[signal]);
  // Until this is set, a caught signal is passed on without a report.
  installed.store(true);
}

namespace {
constexpr std::size_t kThreadAltStackSize = 64 * 1024;
}

// Must be created and destroyed on the thread it serves, since sigaltstack affects the calling
// thread. On failure stack_ is null, the thread runs without a spare stack and the destructor does
// nothing.
ThreadCrashStack::ThreadCrashStack() {
  stack_ = ::mmap(nullptr, kThreadAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack_ == MAP_FAILED) {
    stack_ = nullptr;
    return;
  }
  stack_t stack{};
  stack.ss_sp = stack_;
  stack.ss_size = kThreadAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(stack_, kThreadAltStackSize);
    stack_ = nullptr;
  }
}

ThreadCrashStack::~ThreadCrashStack() {
  if (stack_ == nullptr) return;
  // Switched off before unmapping, or a later signal could run on memory that is gone.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack_, kThreadAltStackSize);
}

void SetFatalEventTail(std::string_view text) {
  std::lock_guard lock(stateMutex);
  eventTail.Set(text);
}

void UninstallFatalHandler() {
  std::lock_guard lock(stateMutex);
  // Without an install, previousActions holds no saved actions to put back.
  if (!installed.load()) return;
  for (int signal : kFatalSignals) ::sigaction(signal, &previousActions[signal], nullptr);
  installed.store(false);
}

}  // namespace quor::platform
