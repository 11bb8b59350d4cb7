// Files dropped on the window: their table and the last drop. The drop route comes later.
#pragma once

namespace orvanta {

class Drops {};

}  // namespace orvanta
