// A whole file written from scratch through the platform's exclusive create.
#include "platform/platform.hpp"

Status writeNewFile(const std::string& path, const std::string& bytes, unsigned mode, bool sync) {
  Result<NewFile> f = createNewFile(path, mode);
  if (!f) return std::unexpected(f.error());
  // Calls the overload for an open handle, not itself; on failure the write's error is returned,
  // whatever the close gives.
  if (Status w = writeNewFile(*f, bytes.data(), bytes.size()); !w) {
    (void)closeNewFile(*f, false);
    return std::unexpected(Error{"write " + path + ": " + w.error().text});
  }
  // A failed flush or close fails the whole write, even with all bytes written.
  if (Status c = closeNewFile(*f, sync); !c)
    return std::unexpected(Error{std::string(sync ? "flush " : "close ") + path + ": " + c.error().text});
  return {};
}
