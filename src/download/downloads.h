// The download job table. Made in run(); the jobs come with the download module.
#pragma once

namespace orvanta {

class Downloads {};

}  // namespace orvanta
