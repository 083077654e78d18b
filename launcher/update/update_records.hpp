#pragma once
// The records an update attempt leaves in the app folder's backups/, and what a start clears
// away once no update or restore needs it.
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

// Writes backups/update-status.json. The record takes at least 4 KiB on disk (spaces after
// the JSON), so that a later record of the same attempt can be written over it in place when
// the disk has no room for a new file: the atomic replace is tried first, then that.
Status storeUpdateStatus(const std::string& backupsDir, const json::object& record);

// The record of an accepted update, written before its updater starts: the attempt is told
// as cut off before it changed anything until the updater writes its own outcome. It is
// "pending" while the updater may still be at work, which notes its process id in it.
Status recordUpdateAccepted(const std::string& backupsDir, const std::string& id, const std::string& from,
                            const std::string& to);
void noteUpdaterStarted(const std::string& backupsDir, const std::string& id);
bool pendingRecord(const json::object& record);

// The start's tidying, once the restore of an unfinished update (if any) is over and no
// updater of this install runs: a pending record becomes final; the stage, incoming.zip and
// the updater's copies leave the update folder; a dated backup that holds no restore's
// marker and was never finished (no update-items.txt) goes; and the program files that a
// restore set aside and recorded are removed. One line per thing done, for the log.
std::vector<std::string> tidyAfterUpdates(const std::string& appFolder, const std::string& updateDir);

// The files a restore set aside in the app folder and could not remove (a running program's
// file), recorded by name so that only they are removed later.
void recordAsideFiles(const std::string& appFolder, const std::vector<std::string>& names);
