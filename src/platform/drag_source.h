// The files of the latest drop on the main window, as the desktop's drag data named them. The
// web view shows the page a dropped file without its name or path, so the shell keeps them
// here and the drop route claims them by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvanta::platform {

struct DropRecord {
  // Grows by one with each drop (not with each drag motion), so a drop can be told from the
  // one before; 0 before the first.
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
