#pragma once
// Pieces of the data store that are useful on their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "platform/platform.hpp"

#include "util/error.hpp"

bool validDataName(std::string_view name);
// True when both texts hold equal JSON values (member order, spacing and number notation
// do not matter; integers compare exactly); texts that are not JSON compare trimmed.
bool jsonEq(std::string_view a, std::string_view b);
struct Reply;
// The old contents of files a request replaced, freed only once its reply is out: freeing a
// large file's blocks is slow and the user need not wait for it.
using Replaced = std::vector<HeldContent>;
Reply releasedAfter(Reply r, Replaced replaced);

// Copies a file through a transient file beside the path (mode 0600, flushed), piece by
// piece, and moves it into place with commitAtomicData.
Status copyAtomicData(const std::string& from, const std::string& path, Replaced* replaced = nullptr);
// Moves a finished transient file over the path (up to 20 attempts 150 ms apart) and flushes
// the folder. When every attempt fails: on Linux the transient file is removed and the path
// keeps its old content; on Windows the new bytes are kept as "<path>.unsaved" (or, when even
// that move fails, in the transient file), and the error names the file that holds them.
// With `replaced`, the content the path had is kept there rather than freed in the move.
Status commitAtomicData(const std::string& part, const std::string& path, Replaced* replaced = nullptr);
// "<target>.<random>.part": the transient file of one write, never shared by two writes of
// one name; the start-up sweep removes what a killed server left of them.
std::string transientName(const std::string& target);

class Request;
// A request body received straight into a new transient file beside `target` while it
// arrives, so it is never held in memory. `prepare` runs before the file is made (it makes
// the folder); its failure is kept apart in folderError and then no file is made, but the
// body is still read to its end. The transient file is removed when the value goes, unless
// keep() was called. With `exact`, the file made is `target` itself (a name already unique).
class ReceivedFile {
 public:
  ReceivedFile(Request& req, size_t limit, const std::string& target, unsigned mode, const std::function<Status()>& prepare,
               bool sync = true, bool exact = false);
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  bool bodyOk = false;               // the body arrived whole and within the limit
  std::optional<BodyError> bodyError;  // else why not, where the request tells
  std::optional<Error> folderError;  // from prepare
  std::optional<Error> error;        // making, writing or flushing the file failed
  uint64_t size = 0;                 // of the body; without bodyOk, the bytes that did arrive
  std::string head;  // the body's first bytes (up to 256), for checks of its kind
  const std::string& part() const { return part_; }
  void keep() { part_.clear(); }  // the file is moved or left on purpose: not removed

 private:
  void discard();  // removes the transient file, if there is one
  std::string part_;
};
// A `prepare` that makes the folder (mode 0755, with its parents) and leaves a failure to the
// file's creation, whose error then names it.
std::function<Status()> folderFirst(const std::string& dir);
