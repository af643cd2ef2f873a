// The fake shell as a program of its own: `quor_windows_fake_shell <layout>` (see
// fake_shell.h). Ends by itself after two minutes in case its test could not end it.
#include "fake_shell/fake_shell.h"

int wmain(int argc, wchar_t** argv) {
  using namespace quor::test::fake_shell;
  Run(ParseLayout(argc > 1 ? argv[1] : L"classic"), 120000);
  return 0;
}
