// The holder of an open directory stream (opendir): closes it when destroyed.
#pragma once

#include <dirent.h>

#include <memory>

namespace orvanta {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace orvanta
