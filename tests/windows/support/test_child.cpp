// The child the Windows tests start. It reads its raw command line, as a runner does, and
// acts on its first word:
//   echo <file> <arguments...>   writes its whole command line (UTF-8) to <file>, ends
//   sleep                        waits until it is ended
//   crash <folder>               installs the fatal handler for <folder>, then faults
//   abort <folder>               the same, then calls std::abort
//   instance <marker> <file>     becomes the instance through <marker>, writes "ready" to
//                                <file> and runs a message loop until asked to end, then
//                                writes "ended in order" to <file>
//   ping <port>                  a wallpaper's side of the local connection: reads the
//                                greeting, sends "ping", prints both answers; exit code 0
//                                when the answer is "pong" (tests/windows/e2e.sh)
//   window <class>               waits (at most 20 s) until a top-level window of <class>
//                                exists; exit code 0 when it does (tests/windows/e2e.sh)
// Started from a shell (wine), the line begins with the program's name, which is skipped.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/crash_handler.h"
#include "platform/single_instance.h"
#include "platform/windows/win32_common.h"
#include "support/frame_client.h"

namespace {

using quor::platform::win32::Narrow;

void WriteText(const std::wstring& file, const std::string& text) {
  std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
  out << text;
}

[[gnu::noinline]] void Fault(volatile int* where) { *where = 1; }

// Stands for the system's error reporting, which the fatal handler hands the fault to after
// its report: ends the process without a dialog (Wine's debugger would show one on a display).
LONG WINAPI EndWithoutDialog(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main() {
  const wchar_t* line = ::GetCommandLineW();
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(line, &count);
  // The line does not start with the program's name: the first word is the request.
  std::vector<std::wstring> args(words, words + count);
  ::LocalFree(words);
  if (!args.empty() && args[0].size() > 4 && args[0].ends_with(L".exe")) args.erase(args.begin());
  if (args.empty()) return 2;
  const std::wstring& request = args[0];
  if (request == L"echo" && args.size() >= 2) {
    WriteText(args[1], Narrow(line));
    return 0;
  }
  if (request == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  if ((request == L"crash" || request == L"abort") && args.size() >= 2) {
    // No debugger or error dialog of the system: the report is what the test looks for.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(EndWithoutDialog);
    quor::platform::InstallFatalHandler(std::filesystem::path(args[1]));
    quor::platform::SetFatalEventTail("\"level\":\"fatal\",\"extra\":{\"app_state\":\"Running\"}}");
    if (request == L"abort") std::abort();
    Fault(nullptr);
    return 0;
  }
  if (request == L"instance" && args.size() >= 3) {
    auto application = quor::platform::CreateApplication();
    auto marker = quor::platform::BecomeTheInstance(std::filesystem::path(args[1]), std::chrono::seconds(5));
    if (!marker) return 3;
    application->SetTerminationHandler([&] { application->Quit(0); });
    WriteText(args[2], "ready");
    const int code = application->Run();
    WriteText(args[2], "ended in order");
    return code;
  }
  if (request == L"window" && args.size() >= 2) {
    for (int i = 0; i < 1000; ++i) {
      if (::FindWindowW(args[1].c_str(), nullptr) != nullptr) return 0;
      ::Sleep(20);
    }
    return 6;
  }
  if (request == L"ping" && args.size() >= 2) {
    quor::test::FrameClient client(static_cast<std::uint16_t>(std::wcstoul(args[1].c_str(), nullptr, 10)));
    if (!client.connected()) {
      std::printf("not connected\n");
      return 4;
    }
    const auto greeting = client.ReadFrame(std::chrono::seconds(10));
    std::printf("greeting: %s\n", greeting ? greeting->c_str() : "(none)");
    client.SendFrame("{\"type\": \"ping\"}");
    const auto answer = client.ReadFrame(std::chrono::seconds(10));
    std::printf("answer: %s\n", answer ? answer->c_str() : "(none)");
    std::fflush(stdout);
    return answer && answer->find("\"pong\"") != std::string::npos ? 0 : 5;
  }
  return 2;
}
