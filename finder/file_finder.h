// SPDX-License-Identifier: MIT
// FileFinder turns one filespec into a sequence of full paths, one per step,
// and, when asked to recurse, walks the subdirectories depth first through a
// chain of child finders, one heap object per level. The first finder knows
// the last of the chain, so that a step that reports an entry costs the same
// at any depth.
#pragma once

#include "platform/platform.h"

// 2, 3 and 18 end a walk without a message: nothing (more) matches.
inline bool IsQuietEnd(platform::DWORD status) {
  return status == platform::ERROR_FILE_NOT_FOUND || status == platform::ERROR_PATH_NOT_FOUND ||
         status == platform::ERROR_NO_MORE_FILES;
}

class FileFinder {
 public:
  typedef platform::DWORD Status;
  typedef platform::WCHAR WCHAR;

  explicit FileFinder(platform::DWORD recurse);
  // Closes this finder's own search. Children are released by their parent as
  // their walks end; none is left once the walk has reached a quiet end.
  ~FileFinder();

  FileFinder(const FileFinder&) = delete;
  FileFinder& operator=(const FileFinder&) = delete;

  // Every stepping operation returns a status (0: an entry is reported; 2, 3
  // and 18: the walk is over; anything else: a failure to report, after which
  // the walk may be stepped again).
  //
  // On 0, `*name` is the entry's full path, valid until the next step.
  // On a failure other than 2, 3 and 18, `*name` is the path whose resolution
  // failed (the refused directory or the child's spec), held in a buffer of a
  // finder that is still alive; it is left unchanged when no path is known.
  Status First(const char* spec, const WCHAR** name);
  Status FirstWide(const WCHAR* spec, const WCHAR** name);
  Status Next(const WCHAR** name);

  // True when the failure that First just returned concerns one entry or one
  // subdirectory rather than the filespec itself: an entry of its directory
  // whose path does not fit (the search is still open), or a failure met once
  // the walk had gone on into the subdirectories. `*name` names it, and the
  // walk goes on with Next like after any later failure.
  bool CanGoOnAfterFirst() const {
    return inSubdirPhase != 0 || findHandle != platform::INVALID_HANDLE_VALUE;
  }

 private:
  Status NextMatch(const WCHAR** name);
  Status BeginSubdirs(const WCHAR** name);
  Status NextSubdir(const WCHAR** name);
  Status Descend(const WCHAR** name);
  Status SubdirStep(const WCHAR** name);
  Status AfterChildStep(Status status, const WCHAR** name);
  Status StepDeepest(const WCHAR** name);

  bool PatternNamesLastEntry() const;
  bool EntryIsSubdirToWalk() const;
  Status ReportEntry(const WCHAR** name);
  void CloseSearch();
  void ReleaseChild();
  Status ChildFailed(Status status, const WCHAR** name);

  WCHAR path[platform::MAX_PATH];
  WCHAR pattern[platform::MAX_PATH];
  WCHAR* namePart;
  platform::HANDLE findHandle;
  platform::WIN32_FIND_DATAW entry;
  platform::DWORD isRoot;
  platform::DWORD recurse;
  platform::DWORD inSubdirPhase;
  platform::DWORD accessDenied;
  // Set once this finder's directory search has failed or ended in a way that
  // leaves nothing more to report, so that the next step ends the walk instead
  // of failing again and again.
  platform::DWORD searchEnded;
  // Set only for the filespec's own match: a directory link the user named is
  // followed, since they asked for it; one met by a pattern deeper in the walk
  // is not, so the walk stays inside the tree.
  platform::DWORD followsNamedLink;
  FileFinder* child;
  // The finder this one is the child of (null for the first), the first
  // finder of the chain, and, kept in the first only, the last one: the
  // finder whose own search a step goes on with.
  FileFinder* parent;
  FileFinder* root;
  FileFinder* deepest;
  // The path of a failure that came up from a child that has since been
  // released, kept here so that the error line never reads a freed buffer.
  WCHAR failedPath[platform::MAX_PATH];
};
