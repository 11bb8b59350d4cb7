// The menu's accelerator texts as GTK reads them.
#include "platform/linux/menu_gtk.h"

#include <gtest/gtest.h>

namespace orvanta::testing {
namespace {

// gtk_accelerator turns CmdOrCtrl into <Primary>, puts each modifier in angle brackets and
// lowercases a letter key; a digit key stays as it is, a bare function key passes through
// unchanged, and an empty string stays empty.
TEST(GtkAccelerator, WritesCmdOrCtrlAsPrimary) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+L", "<Primary><Shift>l"},
      {"CmdOrCtrl+U", "<Primary>u"},
      {"CmdOrCtrl+Alt+S", "<Primary><Alt>s"},
      {"CmdOrCtrl+1", "<Primary>1"},
      {"F11", "F11"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(platform::linux_shell::gtk_accelerator(in), out);
  }
}

}  // namespace
}  // namespace orvanta::testing
