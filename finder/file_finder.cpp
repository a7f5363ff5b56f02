// SPDX-License-Identifier: MIT
#include "finder/file_finder.h"

#include <cstring>
#include <new>

#include "finder/wide_text.h"

using namespace platform;

namespace {

const WCHAR kAllEntries[] = {u'*', u'.', u'*', 0};
// Matches every name as *.* does, in one unit instead of three.
const WCHAR kAnyName[] = {u'*', 0};

// The pattern that lists every entry of a directory whose path, separator
// included, takes `used` units of a path buffer: *.*, or * where *.* would not
// fit. A directory that deep can still be searched for a short pattern; listed
// with *, a leaf there ends quietly and each of its subdirectories costs its
// own too-long spec, as anywhere else.
const WCHAR* AllEntriesPattern(size_t used) { return used + 3 < MAX_PATH ? kAllEntries : kAnyName; }

// A child that reports an entry stays alive, and so does one that reports a
// failure its walk goes on from: its directory was refused (reported once,
// its next step ends it), one of its entries has a path too long to report,
// or a subdirectory below it could not be given a finder (its next step goes
// on with the next entry or subdirectory). Releasing it would silently drop
// the rest of its subtree along with the one failure.
bool KeepsChild(DWORD status) {
  return status == ERROR_SUCCESS || status == ERROR_ACCESS_DENIED ||
         status == ERROR_FILENAME_EXCED_RANGE || status == ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

FileFinder::FileFinder(DWORD recurseValue)
    : namePart(nullptr),
      findHandle(INVALID_HANDLE_VALUE),
      isRoot(0),
      recurse(recurseValue),
      inSubdirPhase(0),
      accessDenied(0),
      searchEnded(0),
      followsNamedLink(1),
      child(nullptr),
      parent(nullptr),
      root(this),
      deepest(this) {
  entry.dwFileAttributes = 0;
  entry.cFileName[0] = 0;
  path[0] = 0;
  pattern[0] = 0;
  failedPath[0] = 0;
}

FileFinder::~FileFinder() {
  CloseSearch();
  // A walk that ends normally leaves no child; this only guards against a
  // caller that abandons a walk half way.
  ReleaseChild();
}

FileFinder::Status FileFinder::First(const char* spec, const WCHAR** name) {
  WCHAR wide[MAX_PATH];
  // The limit counts UTF-16 units, so a non-ASCII spec is not refused for the
  // bytes its encoding takes.
  if (spec == nullptr || !WidenArgument(spec, wide, MAX_PATH)) return ERROR_INVALID_NAME;
  return FirstWide(wide, name);
}

FileFinder::Status FileFinder::FirstWide(const WCHAR* spec, const WCHAR** name) {
  WCHAR* filePart = nullptr;
  DWORD length = GetFullPathNameW(spec, MAX_PATH, path, &filePart);
  // A result of MAX_PATH or more is the size the full path would need: it did
  // not fit, and the buffer holds nothing to use.
  if (length == 0 || length >= MAX_PATH) {
    WideCopyTruncated(path, MAX_PATH, spec);
    // There is no directory to go on with; a further step ends the walk.
    searchEnded = 1;
    *name = path;
    return ERROR_INVALID_NAME;
  }
  namePart = filePart != nullptr ? filePart : path + length;
  WideCopy(pattern, namePart);

  Status status;
  if (IsDriveRootPath(path, length)) {
    entry.cFileName[0] = 0;
    entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    isRoot = 1;
    *name = path;
    return ERROR_SUCCESS;
  }
  findHandle = FindFirstFileW(path, &entry);
  if (findHandle == INVALID_HANDLE_VALUE) {
    status = GetLastError();
    accessDenied = status == ERROR_ACCESS_DENIED ? 1 : 0;
    if (!IsQuietEnd(status)) {
      searchEnded = 1;
      *name = path;
    }
  } else if (IsDotOrDotDot(entry.cFileName)) {
    status = NextMatch(name);
  } else {
    status = ReportEntry(name);
  }
  if (recurse && (status == ERROR_NO_MORE_FILES || status == ERROR_FILE_NOT_FOUND)) {
    CloseSearch();
    status = BeginSubdirs(name);
  }
  return status;
}

FileFinder::Status FileFinder::Next(const WCHAR** name) {
  if (deepest != this) return StepDeepest(name);
  if (accessDenied || searchEnded) return ERROR_NO_MORE_FILES;
  if (inSubdirPhase) return SubdirStep(name);
  // A match search that has been closed has nothing more to give: stepping it
  // again must end the match phase rather than fail once more.
  Status status =
      (isRoot || findHandle == INVALID_HANDLE_VALUE) ? ERROR_NO_MORE_FILES : NextMatch(name);
  if (!recurse) return status;
  if (status != ERROR_NO_MORE_FILES && status != ERROR_FILE_NOT_FOUND && !isRoot) return status;
  CloseSearch();
  status = BeginSubdirs(name);
  isRoot = 0;
  return status;
}

FileFinder::Status FileFinder::NextMatch(const WCHAR** name) {
  if (findHandle == INVALID_HANDLE_VALUE) {
    *name = path;
    return ERROR_INVALID_HANDLE;
  }
  do {
    if (!FindNextFileW(findHandle, &entry)) {
      Status status = GetLastError();
      CloseSearch();
      if (status != ERROR_NO_MORE_FILES) {
        WideCopy(namePart, pattern);
        *name = path;
      }
      return status;
    }
  } while (IsDotOrDotDot(entry.cFileName));
  return ReportEntry(name);
}

FileFinder::Status FileFinder::ReportEntry(const WCHAR** name) {
  size_t room = MAX_PATH - static_cast<size_t>(namePart - path);
  size_t length = WideLength(entry.cFileName);
  if (length >= room) {
    // Cutting the name would make the path of another file; refuse the entry.
    WideCopy(namePart, pattern);
    *name = path;
    return ERROR_FILENAME_EXCED_RANGE;
  }
  memcpy(namePart, entry.cFileName, (length + 1) * sizeof(WCHAR));
  *name = path;
  return ERROR_SUCCESS;
}

bool FileFinder::PatternNamesLastEntry() const {
  if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !followsNamedLink) return false;
  // A pattern with wildcards names no one directory, even where a file system
  // allows '*' and '?' in names (Linux): a directory called "*.*" must not
  // take the place of all the others.
  if (HasWildcards(pattern, WideLength(pattern))) return false;
  return WideEqualAsciiCaseless(pattern, entry.cFileName);
}

bool FileFinder::EntryIsSubdirToWalk() const {
  // A directory link (a reparse point, a symlink on Linux) is reported where it
  // matches but never entered: that keeps a recursive change inside the tree
  // the user named and ends link loops.
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         !IsDotOrDotDot(entry.cFileName);
}

FileFinder::Status FileFinder::BeginSubdirs(const WCHAR** name) {
  bool restart = PatternNamesLastEntry();
  followsNamedLink = 0;
  if (restart) {
    // The pattern named a directory: walk everything inside it instead.
    WCHAR* end = namePart + WideLength(entry.cFileName);
    size_t used = static_cast<size_t>(end - path) + 1;
    const WCHAR* listing = AllEntriesPattern(used);
    if (used + WideLength(listing) >= MAX_PATH) {
      // Without this the next step would find the same directory and fail
      // again, for ever.
      searchEnded = 1;
      *name = path;
      return ERROR_INVALID_NAME;
    }
    namePart = end;
    *namePart++ = PATH_SEPARATOR;
    WideCopy(namePart, listing);
    WideCopy(pattern, listing);
    WCHAR restart[MAX_PATH];
    WideCopy(restart, path);
    return FirstWide(restart, name);
  }

  inSubdirPhase = 1;
  size_t used = static_cast<size_t>(namePart - path);
  const WCHAR* listing = AllEntriesPattern(used);
  if (used + WideLength(listing) >= MAX_PATH) {
    searchEnded = 1;
    *name = path;
    return ERROR_INVALID_NAME;
  }
  WideCopy(namePart, listing);
  findHandle = FindFirstFileW(path, &entry);
  if (findHandle == INVALID_HANDLE_VALUE) {
    // Nothing below this directory can be walked; the next step ends it.
    searchEnded = 1;
    *name = path;
    return GetLastError();
  }
  if (EntryIsSubdirToWalk()) {
    Status status = Descend(name);
    if (status != ERROR_NO_MORE_FILES && status != ERROR_FILE_NOT_FOUND) return status;
  }
  return NextSubdir(name);
}

FileFinder::Status FileFinder::NextSubdir(const WCHAR** name) {
  if (findHandle == INVALID_HANDLE_VALUE) {
    *name = path;
    return ERROR_INVALID_HANDLE;
  }
  for (;;) {
    if (!FindNextFileW(findHandle, &entry)) {
      Status status = GetLastError();
      CloseSearch();
      searchEnded = 1;
      if (status != ERROR_NO_MORE_FILES) {
        WideCopy(namePart, AllEntriesPattern(static_cast<size_t>(namePart - path)));
        *name = path;
      }
      return status;
    }
    if (!EntryIsSubdirToWalk()) continue;
    Status status = Descend(name);
    if (status != ERROR_NO_MORE_FILES && status != ERROR_FILE_NOT_FOUND) return status;
  }
}

FileFinder::Status FileFinder::Descend(const WCHAR** name) {
  // The child's spec is the subdirectory's name, a separator and the pattern,
  // written where this finder writes names.
  size_t used = static_cast<size_t>(namePart - path);
  size_t length = used + WideLength(entry.cFileName) + 1 + WideLength(pattern);
  WCHAR* end = WideAppendTruncated(namePart, MAX_PATH - used, entry.cFileName);
  if (end < path + MAX_PATH - 1) *end++ = PATH_SEPARATOR;
  WideAppendTruncated(end, MAX_PATH - static_cast<size_t>(end - path), pattern);
  if (length >= MAX_PATH) {
    *name = path;
    return ERROR_INVALID_NAME;
  }

  child = new (std::nothrow) FileFinder(recurse);
  if (child == nullptr) {
    *name = path;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  child->followsNamedLink = 0;
  child->parent = this;
  child->root = root;
  root->deepest = child;
  Status status = child->FirstWide(path, name);
  if (KeepsChild(status)) return status;
  // A subdirectory that vanished between the listing and the descent has
  // nothing to report; the walk goes on with its siblings.
  if (status == ERROR_PATH_NOT_FOUND) status = ERROR_FILE_NOT_FOUND;
  return ChildFailed(status, name);
}

FileFinder::Status FileFinder::SubdirStep(const WCHAR** name) {
  if (child != nullptr) return AfterChildStep(child->Next(name), name);
  return NextSubdir(name);
}

// This finder's share of a step its child has just taken.
FileFinder::Status FileFinder::AfterChildStep(Status status, const WCHAR** name) {
  if (!KeepsChild(status)) status = ChildFailed(status, name);
  // A child's walk that is over, however it ended quietly, lets this
  // directory go on with its next subdirectory; 3 included: the child's
  // directory vanished after its matches were listed, which says nothing
  // about its siblings.
  if (!IsQuietEnd(status)) return status;
  return NextSubdir(name);
}

// A step of the first finder while it has children: the same as asking the
// child, which asks its own, down to the last, which has no child and does
// the work; then each finder above takes its share on the way back. A status
// that keeps the child (an entry among them) passes every finder above
// unchanged, so it is handed back at once.
FileFinder::Status FileFinder::StepDeepest(const WCHAR** name) {
  FileFinder* level = deepest;
  Status status = level->Next(name);
  if (KeepsChild(status)) return status;
  while (level != this) {
    // `level` may be released by its parent's share.
    FileFinder* above = level->parent;
    status = above->AfterChildStep(status, name);
    if (KeepsChild(status)) return status;
    level = above;
  }
  return status;
}

FileFinder::Status FileFinder::ChildFailed(Status status, const WCHAR** name) {
  if (!IsQuietEnd(status)) {
    // The text lives in the child's buffers; keep a copy before releasing it.
    WideCopyTruncated(failedPath, MAX_PATH, *name);
    *name = failedPath;
  }
  ReleaseChild();
  return status;
}

void FileFinder::CloseSearch() {
  if (findHandle != INVALID_HANDLE_VALUE) {
    FindClose(findHandle);
    findHandle = INVALID_HANDLE_VALUE;
  }
}

void FileFinder::ReleaseChild() {
  delete child;
  child = nullptr;
  root->deepest = this;
}
