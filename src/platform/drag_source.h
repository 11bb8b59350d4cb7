// The files the person last handed the main window from outside: dropped on it (as the
// desktop's drag data named them) or chosen in its file chooser. The web view shows the page
// such a file without its path, so the shell keeps the paths here and the drop route claims
// them by name, and the host reads those files from disk itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvanta::platform {

struct DropRecord {
  // Grows by one with each drop (not with each drag motion) and each choice in the file
  // chooser, so one can be told from the one before; 0 before the first.
  std::int64_t change_count = 0;
  std::vector<std::string> paths;  // absolute paths of local files, in the drag's order
};

class DragSource {
 public:
  virtual ~DragSource() = default;
  // Reads the record on the main thread and calls reply there with it. False when the read
  // cannot be queued (the main loop has ended); reply is then never called, and it is also
  // destroyed uncalled when the queued read can no longer run.
  virtual bool read_last_drop(std::function<void(DropRecord)> reply) = 0;
};

}  // namespace orvanta::platform
