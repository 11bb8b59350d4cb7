// The plain streamed uploads' job tables. Made in run(); the jobs come with the upload module.
#pragma once

namespace orvanta {

class Uploads {};

}  // namespace orvanta
