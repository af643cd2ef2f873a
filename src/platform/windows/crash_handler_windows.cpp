// Fatal errors on Windows: an unhandled exception (access violation, stack overflow, ...)
// through the top-level exception filter, and abort() / std::terminate through SIGABRT.
// Both write the same event file as on Linux, from text prepared in advance: the handler
// allocates nothing of its own and takes no lock.
#include <windows.h>
#include <psapi.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crash_event_tail.h"
#include "platform/crash_handler.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

// Turns a fatal error into one JSON event file in a folder chosen beforehand. InstallFatalHandler
// stores that folder and hooks the process, and SetFatalEventTail supplies the end of the event's
// text; both change shared state under stateMutex. When a hook fires, OnUnhandledException or
// OnAbort collects addresses with Unwind and hands them to WriteFatalEvent, then control goes on
// to whichever handler was there before. CaptureStackTrace and LoadedImages stand apart: they
// allocate, and the handlers do not call them.
constexpr int kMaxFrames = 128;
constexpr std::size_t kMaxFolder = 1024;  // characters; the handler's buffers live on its stack
// What a thread keeps of its stack for the handler after an overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;

// Serialises install, uninstall and tail changes. The handlers must not take it: the crashing
// thread may already hold it.
std::mutex stateMutex;
wchar_t folderPath[kMaxFolder];
std::atomic<bool> installed{false};
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
void (*previousAbortHandler)(int) = SIG_DFL;

CrashEventTail eventTail;  // replaced under stateMutex
// Never reset: the first handler to exchange it writes the report, and a later fault or abort()
// skips straight to the previous handler.
std::atomic<bool> handling{false};

struct Writer {
  HANDLE file;
  // Stays false after the first failure, which turns later writes into no-ops, so the caller
  // checks once at the end.
  bool ok = true;

  void Raw(const char* data, std::size_t size) {
    // WriteFile may take only part of the data. Zero bytes written counts as failure, or the loop
    // would never end.
    while (ok && size > 0) {
      DWORD written = 0;
      if (!::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
        ok = false;
        return;
      }
      data += written;
      size -= written;
    }
  }
  void Text(const char* text) { Raw(text, std::strlen(text)); }
  // Digits come out lowest first and are then reversed: 26 in base 16 gives 'a', '1', written as
  // "1a". Zero still prints "0". The base must lie between 4 and 16 for the buffer and the digit
  // table to suffice.
  void Unsigned(unsigned long long value, unsigned base) {
    char digits[32];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    char out[32];
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    Raw(out, static_cast<std::size_t>(count));
  }
};

// Both point to string literals, so nothing is owned or freed. They go into the JSON unescaped and
// must contain no quotes or backslashes.
struct Fault {
  const char* type;
  const char* description;
};

Fault Describe(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return {"EXCEPTION_ACCESS_VIOLATION", "Access violation"};
    case EXCEPTION_STACK_OVERFLOW: return {"EXCEPTION_STACK_OVERFLOW", "Stack overflow"};
    case EXCEPTION_ILLEGAL_INSTRUCTION: return {"EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"};
    case EXCEPTION_PRIV_INSTRUCTION: return {"EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction"};
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return {"EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"};
    case EXCEPTION_INT_OVERFLOW: return {"EXCEPTION_INT_OVERFLOW", "Integer overflow"};
    case EXCEPTION_IN_PAGE_ERROR: return {"EXCEPTION_IN_PAGE_ERROR", "In-page error"};
    case EXCEPTION_DATATYPE_MISALIGNMENT: return {"EXCEPTION_DATATYPE_MISALIGNMENT", "Misaligned data"};
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return {"EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "Array bounds exceeded"};
    case EXCEPTION_BREAKPOINT: return {"EXCEPTION_BREAKPOINT", "Breakpoint"};
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return {"EXCEPTION_NONCONTINUABLE_EXCEPTION", "Noncontinuable exception"};
    case 0xE06D7363: return {"EXCEPTION_CPP", "Unhandled C++ exception"};
  }
  // The floating point codes are consecutive, 0xC000008D to 0xC0000093; integer division by zero
  // is the next one and lies outside the range.
  if (code >= EXCEPTION_FLT_DENORMAL_OPERAND && code <= EXCEPTION_FLT_UNDERFLOW) {
    return {"EXCEPTION_FLT", "Floating point exception"};
  }
  return {"EXCEPTION", "Unhandled exception"};
}

// The thread's return addresses from `context` outwards, by the unwind tables every x64
// function has (leaf functions have none: their return address is on top of the stack).
int Unwind(CONTEXT context, DWORD64* frames, int max) {
  // `context` is a copy because each step overwrites it with the caller's registers; the system's
  // record stays intact for the next filter.
  int count = 0;
  while (count < max && context.Rip != 0) {
    frames[count++] = context.Rip;
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    if (function == nullptr) {
      // A return address sits at a nonzero multiple of 8. Anything else ends the walk, keeping the
      // frames found so far.
      if (context.Rsp == 0 || (context.Rsp & 7) != 0) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += 8;
    } else {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData, &establisher,
                         nullptr);
    }
  }
  return count;
}

// "<folder>\fatal-<seconds>-<pid><suffix>", as the Linux handler names its files.
void EventPath(wchar_t* out, std::size_t size, unsigned long long seconds, const wchar_t* suffix) {
  // Appending stops one character short of `size`, which leaves room for the terminator. With the
  // longest folder, 1023 characters, the name needs at most 47 more, so the callers' 64 spare ones
  // suffice.
  std::size_t used = 0;
  const auto append = [&](const wchar_t* text) {
    while (*text != L'\0' && used + 1 < size) out[used++] = *text++;
  };
  const auto appendNumber = [&](unsigned long long value) {
    wchar_t digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && used + 1 < size) out[used++] = digits[--count];
  };
  append(folderPath);
  append(L"\\fatal-");
  appendNumber(seconds);
  append(L"-");
  appendNumber(::GetCurrentProcessId());
  append(suffix);
  out[used] = L'\0';
}

// `metaKey` is a JSON fragment that opens an object and ends just before its number:
// "signal":{"number": followed by 22. The three braces after the number close that object, meta
// and mechanism.
void WriteFatalEvent(const char* type, const char* description, const char* mechanism, const char* metaKey,
                     unsigned long long metaValue, const DWORD64* frames, int count) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns steps, 10000000 to the second. For example, 116444736010000000 ticks
  // are 11644473601 seconds since 1601, which gives 1.
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const unsigned long long seconds = ticks / 10000000ULL - 11644473600ULL;  // 1601 -> 1970
  wchar_t tempPath[kMaxFolder + 64];
  wchar_t finalPath[kMaxFolder + 64];
  // Written under a temporary name and renamed when complete, so a file ending in .json is never
  // half written.
  EventPath(tempPath, std::size(tempPath), seconds, L".json.tmp");
  EventPath(finalPath, std::size(finalPath), seconds, L".json");

  const HANDLE file = ::CreateFileW(tempPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  Writer out{file};
  out.Text("{\"exception\":{\"values\":[{\"type\":\"");
  out.Text(type);
  out.Text("\",\"value\":\"");
  out.Text(description);
  out.Text("\",\"mechanism\":{\"type\":\"");
  out.Text(mechanism);
  out.Text("\",\"handled\":false,\"meta\":{");
  out.Text(metaKey);
  out.Unsigned(metaValue, 10);
  out.Text("}}},\"stacktrace\":{\"frames\":[");
  // Oldest first.
  for (int i = count - 1; i >= 0; --i) {
    out.Text("{\"instruction_addr\":\"0x");
    out.Unsigned(frames[i], 16);
    // Frame 0 comes last and takes no comma: with three frames, 2 and 1 get one.
    out.Text(i > 0 ? "\"}," : "\"}");
  }
  out.Text("]}}]},\"timestamp\":");
  out.Unsigned(seconds, 10);
  out.Text(",");
  // The tail must continue after the comma and close the outermost object, as the fallback text
  // does.
  const std::string* tail = eventTail.Current();
  if (tail != nullptr) {
    out.Raw(tail->data(), tail->size());
  } else {
    out.Text("\"level\":\"fatal\",\"platform\":\"native\"}");
  }
  // Flushed before the rename, so the final name does not reach the disk ahead of the contents.
  const bool written = out.ok && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  if (written) {
    ::MoveFileExW(tempPath, finalPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  } else {
    ::DeleteFileW(tempPath);
  }
}

// The exchange is tested last, so a call without usable records does not use up the only report.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  // One report per process, even when several threads fault together.
  if (installed.load() && info != nullptr && info->ExceptionRecord != nullptr && info->ContextRecord != nullptr &&
      !handling.exchange(true)) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    const Fault fault = Describe(code);
    DWORD64 frames[kMaxFrames];
    const int count = Unwind(*info->ContextRecord, frames, kMaxFrames);
    WriteFatalEvent(fault.type, fault.description, "UnhandledExceptionFilter", "\"exception\":{\"code\":", code,
                    frames, count);
  }
  // Whoever was there before us (or the system's error reporting) goes on with it.
  if (previousFilter != nullptr) return previousFilter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int signal) {
  if (installed.load() && !handling.exchange(true)) {
    // A signal handler receives no register state, so the trace starts in this function, with the
    // frames that led to abort() further out.
    CONTEXT context{};
    ::RtlCaptureContext(&context);
    DWORD64 frames[kMaxFrames];
    const int count = Unwind(context, frames, kMaxFrames);
    WriteFatalEvent("SIGABRT", "Aborted", "signalhandler", "\"signal\":{\"number\":", static_cast<unsigned>(signal),
                    frames, count);
  }
  // These three values are markers, not functions, and must not be called.
  if (previousAbortHandler != SIG_DFL && previousAbortHandler != SIG_IGN && previousAbortHandler != SIG_ERR) {
    previousAbortHandler(signal);
  }
  // End as abort() would (exit code 3), without the C runtime's own message box, which
  // would keep a program without a console waiting for a user.
  ::_exit(3);
}

}  // namespace

std::vector<std::uintptr_t> CaptureStackTrace() {
  void* frames[62];  // the call's own limit
  // Skips one frame, this function itself; the newest caller comes first.
  const USHORT count = ::RtlCaptureStackBackTrace(1, 62, frames, nullptr);
  std::vector<std::uintptr_t> result;
  for (USHORT i = 0; i < count; ++i) result.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return result;
}

const char* LoadedImageFormat() { return "pe"; }

std::vector<LoadedImage> LoadedImages() {
  std::vector<HMODULE> modules(256);
  DWORD needed = 0;
  while (true) {
    const DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    if (!::K32EnumProcessModules(::GetCurrentProcess(), modules.data(), bytes, &needed)) return {};
    if (needed <= bytes) break;
    // `needed` is in bytes. If it says 2400, that is 300 handles of 8 bytes, and the list grows to
    // 316; the spare 16 allow for modules loaded before the next try.
    modules.resize(needed / sizeof(HMODULE) + 16);
  }
  modules.resize(needed / sizeof(HMODULE));
  std::vector<LoadedImage> images;
  for (HMODULE module : modules) {
    wchar_t path[MAX_PATH * 4];
    const DWORD size = ::GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
    if (size == 0) continue;
    // A module handle is the address the image is loaded at, so it serves as the base.
    images.push_back({win32::Narrow(std::wstring_view(path, size)), reinterpret_cast<std::uintptr_t>(module)});
  }
  return images;
}

void InstallFatalHandler(const std::filesystem::path& folder) {
  std::lock_guard lock(stateMutex);
  const std::wstring path = folder.wstring();
  // A longer folder is cut to 1023 characters to leave room for the terminator.
  const std::size_t length = std::min(path.size(), kMaxFolder - 1);
  std::wmemcpy(folderPath, path.c_str(), length);
  folderPath[length] = L'\0';
  // A repeated call only changes the folder. Hooking again would store our own filter as the
  // previous one, and it would then call itself without end.
  if (installed.load()) return;
  // A stack overflow leaves no stack for the filter: keep some on this thread.
  ULONG guarantee = kStackGuarantee;
  ::SetThreadStackGuarantee(&guarantee);
  previousFilter = ::SetUnhandledExceptionFilter(OnUnhandledException);
  previousAbortHandler = std::signal(SIGABRT, OnAbort);
  // Set last, when both previous handlers are known; until then our handlers write no event.
  installed.store(true);
}

// The guarantee belongs to the calling thread, so the object must be constructed on the thread it
// is meant for.
ThreadCrashStack::ThreadCrashStack() {
  // The thread keeps this much stack for the exception filter after an overflow.
  ULONG guarantee = kStackGuarantee;
  ::SetThreadStackGuarantee(&guarantee);
}

ThreadCrashStack::~ThreadCrashStack() = default;

void SetFatalEventTail(std::string_view text) {
  std::lock_guard lock(stateMutex);
  eventTail.Set(text);
}

void UninstallFatalHandler() {
  std::lock_guard lock(stateMutex);
  if (!installed.load()) return;
  ::SetUnhandledExceptionFilter(previousFilter);
  // SIG_ERR means that installing our handler failed; it is no handler to restore, so the default
  // takes its place.
  std::signal(SIGABRT, previousAbortHandler == SIG_ERR ? SIG_DFL : previousAbortHandler);
  installed.store(false);
}

}  // namespace quor::platform
