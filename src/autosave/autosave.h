// The check-out watcher that saves edits made in other applications as new versions.
#pragma once

namespace orvanta {

class AutoSave {};

}  // namespace orvanta
