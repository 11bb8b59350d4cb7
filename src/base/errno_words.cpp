/*
 * Maps an errno value to short lower-case words for a transfer line, with a numbered fallback for
 * any value it does not name.
 */
#include "base/errno_words.h"

#include <cerrno>
#include <string>

namespace orvanta {

std::string errno_words(int error) {
  switch (error) {
    case EACCES:
    // Several errnos share one text here, as do EMFILE and ENFILE, EBUSY and ETXTBSY, and the
    // three below that mean the disk has gone.
    case EPERM:
      return "permission denied";
    case ENOENT:
      return "it isn't there";
    case ENOTDIR:
      return "a file is in the way of the folder";
    case EISDIR:
      return "a folder is in the way of the file";
    case EEXIST:
      return "something with that name is already there";
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "your disk quota is used up";
    case EROFS:
      return "the disk is read-only";
    case EIO:
      return "the disk reported a read or write error";
    case ENAMETOOLONG:
      return "the name is too long";
    case ELOOP:
      return "a link points back on itself";
    case EMFILE:
    case ENFILE:
      return "too many files are open";
    case ENOMEM:
      return "the computer is out of memory";
    case EFBIG:
      return "the file is too big for this disk";
    case EMLINK:
      return "the folder holds too many links";
    case EXDEV:
      return "the file is on another disk";
    case EBUSY:
    case ETXTBSY:
      return "the file is in use";
    case ENOTSUP:
      return "the disk doesn't support this";
    case ESTALE:
    case ENODEV:
    case ENXIO:
      return "the disk is no longer there";
    case EINTR:
      return "the operation was interrupted";
    default:
      // Any other value, including zero or a negative one, is named by its number, so 0 gives "an
      // unexpected error (code 0)".
      return "an unexpected error (code " + std::to_string(error) + ")";
  }
}

}  // namespace orvanta
