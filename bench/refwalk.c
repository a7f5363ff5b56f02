// SPDX-License-Identifier: MIT
// refwalk: the floor that build/flagdir is measured against on Linux.
//
// It does the least work that still gives FLAGDIR's listing: each directory is
// read once with getdents64 and sorted in FLAGDIR's listing order; each entry
// that matches costs one fstatat and one getxattrat, both relative to the open
// directory, and one line appended to a 64 KiB output buffer; in change mode an
// entry that needs a new word costs one more call (setxattrat for the stored
// flags, fchmodat for read-only on a file). Subdirectories are entered with
// openat on the parent's descriptor, so no call walks a full path.
//
//   refwalk [/S] [+RHSA|-RHSA ...] pattern      (run in the directory to walk)
//
// Two options put back, one at a time, work that FLAGDIR's design or an older
// kernel may cost, so the benchmark can show what each is worth:
//   --read-twice   read and sort every directory twice, as a walk does that
//                  lists a directory once for the pattern and once for its
//                  subdirectories;
//   --full-paths   stat and read the word through the entry's full path
//                  instead of relative to the open directory.
//
// The word is read the way FLAGDIR's Linux build reads it for the forms the
// benchmark trees hold: the hex text of user.DOSATTRIB, the file type for the
// directory bit, the write bits of the mode for read-only on a file, archive
// alone for a file with nothing stored.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// Linux 6.13 added the descriptor-relative xattr calls under one number on
// every architecture that uses the common system call table.
#ifndef SYS_getxattrat
#define SYS_setxattrat 463
#define SYS_getxattrat 464
#endif

struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

enum {
  kReadOnly = 0x01,
  kHidden = 0x02,
  kSystem = 0x04,
  kDirectory = 0x10,
  kArchive = 0x20,
  kReparsePoint = 0x400,
};

static const char kAttribName[] = "user.DOSATTRIB";

static uint32_t setMask = 0;
static uint32_t clearMask = 0xFFFFFFFFu;
static int modifyMode = 0;
static int recurse = 0;
static const char* pattern = "*.*";
static int haveXattrAt = 1;
static int readTwice = 0;
static int fullPaths = 0;

static char path[8192];
static char outBuffer[1 << 16];
static size_t outUsed = 0;

static void FlushOutput(void) {
  size_t done = 0;
  while (done < outUsed) {
    ssize_t n = write(1, outBuffer + done, outUsed - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      exit(2);
    }
    done += (size_t)n;
  }
  outUsed = 0;
}

static void Emit(const char* text, size_t length) {
  if (outUsed + length > sizeof outBuffer) FlushOutput();
  memcpy(outBuffer + outUsed, text, length);
  outUsed += length;
}

static int Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Caseless '*' and '?' matching; "*" and "*.*" match every name.
static int Matches(const char* p, const char* name) {
  if (strcmp(p, "*.*") == 0) p = "*";
  const char* star = NULL;
  const char* resume = NULL;
  while (*name) {
    if (*p == '*') {
      star = ++p;
      resume = name;
    } else if (*p == '?' || (*p && Upper((unsigned char)*p) == Upper((unsigned char)*name))) {
      ++p;
      ++name;
    } else if (star) {
      p = star;
      name = ++resume;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

// FLAGDIR's listing order: the upper-cased names, then the names themselves.
static int CompareNames(const char* a, const char* b) {
  for (size_t i = 0;; ++i) {
    int ua = Upper((unsigned char)a[i]);
    int ub = Upper((unsigned char)b[i]);
    if (ua != ub) return ua - ub;
    if (a[i] == 0) break;
  }
  return strcmp(a, b);
}

struct Entry {
  uint32_t nameOffset;
  unsigned char type;
};

// One directory's names, kept while its subdirectories are walked; the arrays
// of each depth are reused for every directory at that depth.
struct Level {
  char* names;
  size_t namesUsed, namesCapacity;
  struct Entry* entries;
  size_t count, capacity;
};

static struct Level* levels = NULL;
static size_t levelCount = 0;
static const char* sortNames;

static int CompareEntries(const void* a, const void* b) {
  const struct Entry* x = a;
  const struct Entry* y = b;
  return CompareNames(sortNames + x->nameOffset, sortNames + y->nameOffset);
}

static struct Level* LevelAt(size_t depth) {
  if (depth >= levelCount) {
    size_t count = depth + 16;
    levels = realloc(levels, count * sizeof *levels);
    if (!levels) exit(3);
    memset(levels + levelCount, 0, (count - levelCount) * sizeof *levels);
    levelCount = count;
  }
  return &levels[depth];
}

static void AddEntry(struct Level* level, const char* name, size_t length, unsigned char type) {
  if (level->namesUsed + length + 1 > level->namesCapacity) {
    level->namesCapacity = (level->namesCapacity + length + 1) * 2;
    level->names = realloc(level->names, level->namesCapacity);
    if (!level->names) exit(3);
  }
  if (level->count == level->capacity) {
    level->capacity = level->capacity ? level->capacity * 2 : 256;
    level->entries = realloc(level->entries, level->capacity * sizeof *level->entries);
    if (!level->entries) exit(3);
  }
  level->entries[level->count].nameOffset = (uint32_t)level->namesUsed;
  level->entries[level->count].type = type;
  level->count++;
  memcpy(level->names + level->namesUsed, name, length + 1);
  level->namesUsed += length + 1;
}

static int ReadDirectoryOnce(int dirFd, struct Level* level) {
  static char buffer[1 << 16];
  level->count = 0;
  level->namesUsed = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      struct dirent64* d = (struct dirent64*)(buffer + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      AddEntry(level, name, strlen(name), d->d_type);
    }
  }
  sortNames = level->names;
  qsort(level->entries, level->count, sizeof *level->entries, CompareEntries);
  return 0;
}

static int ReadDirectory(int dirFd, struct Level* level) {
  if (readTwice) {
    int error = ReadDirectoryOnce(dirFd, level);
    if (error != 0) return error;
    lseek(dirFd, 0, SEEK_SET);
  }
  return ReadDirectoryOnce(dirFd, level);
}

static long GetStored(int dirFd, const char* name, char* value, size_t size) {
  if (haveXattrAt && !fullPaths) {
    struct XattrArgs args = {(uintptr_t)value, (uint32_t)size, 0};
    long n = syscall(SYS_getxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kAttribName, &args,
                     sizeof args);
    if (n >= 0 || errno != ENOSYS) return n;
    haveXattrAt = 0;
  }
  return lgetxattr(path, kAttribName, value, size);
}

static int SetStored(int dirFd, const char* name, const char* value, size_t size) {
  if (haveXattrAt) {
    struct XattrArgs args = {(uintptr_t)value, (uint32_t)size, 0};
    return (int)syscall(SYS_setxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kAttribName, &args,
                        sizeof args);
  }
  return lsetxattr(path, kAttribName, value, size, 0);
}

// The leading "0x" hex text of a stored value; 0 when there is none.
static int ParseStored(const char* value, long size, uint32_t* word) {
  if (size < 3 || value[0] != '0' || (value[1] | 0x20) != 'x') return 0;
  uint32_t w = 0;
  long i = 2;
  for (; i < size && value[i]; ++i) {
    char c = value[i];
    int digit = c >= '0' && c <= '9' ? c - '0'
                : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                        : -1;
    if (digit < 0) return 0;
    w = w << 4 | (uint32_t)digit;
  }
  *word = w;
  return i > 2;
}

static uint32_t WordOf(const struct stat* st, const char* value, long size) {
  if (S_ISLNK(st->st_mode)) return kReparsePoint | kArchive;
  uint32_t stored;
  uint32_t word;
  if (S_ISDIR(st->st_mode)) {
    word = (ParseStored(value, size, &stored) ? stored : 0) | kDirectory;
  } else {
    word = (ParseStored(value, size, &stored) ? stored & ~(uint32_t)kDirectory : kArchive);
    word = (word & ~(uint32_t)kReadOnly) | ((st->st_mode & 0222) == 0 ? kReadOnly : 0);
  }
  return word;
}

static void EmitLine(const char* column, size_t pathLength, const char* suffix) {
  char line[16];
  size_t columnLength = strlen(column);
  size_t n = 0;
  for (size_t pad = columnLength; pad < 6; ++pad) line[n++] = ' ';
  memcpy(line + n, column, columnLength);
  n += columnLength;
  line[n++] = ' ';
  line[n++] = ' ';
  Emit(line, n);
  Emit(path, pathLength);
  Emit(suffix, strlen(suffix));
}

static void FillColumn(uint32_t word, char column[6]) {
  static const uint32_t bits[5] = {kArchive, kReadOnly, kSystem, kHidden, kDirectory};
  static const char letters[5] = {'A', 'R', 'S', 'H', 'd'};
  for (int i = 0; i < 5; ++i) column[i] = (word & bits[i]) ? letters[i] : '-';
  column[5] = 0;
}

// Writes what differs between `word` and `changed`: the write bits for
// read-only on a file, the stored text for everything else.
static int WriteWord(int dirFd, const char* name, const struct stat* st, uint32_t word,
                     uint32_t changed) {
  uint32_t differs = word ^ changed;
  int isFile = !S_ISDIR(st->st_mode);
  if (isFile && (differs & kReadOnly)) {
    mode_t mode = (changed & kReadOnly) ? st->st_mode & ~0222 : st->st_mode | 0200;
    if (fchmodat(dirFd, name, mode & 07777, 0) != 0) return errno;
    differs &= ~(uint32_t)kReadOnly;
  }
  if (differs & ~(uint32_t)kDirectory) {
    uint32_t stored = changed & ~(uint32_t)kDirectory & (isFile ? ~(uint32_t)kReadOnly : ~0u);
    char text[16];
    int length = snprintf(text, sizeof text, "0x%x", stored);
    if (SetStored(dirFd, name, text, (size_t)length) != 0) return errno;
  }
  return 0;
}

static void ProcessEntry(int dirFd, const char* name, size_t pathLength) {
  struct stat st;
  char value[256];
  int statted = fullPaths ? lstat(path, &st) : fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW);
  if (statted != 0) {
    EmitLine("", pathLength, " - stat failed\n\n");
    return;
  }
  long size = S_ISLNK(st.st_mode) ? -1 : GetStored(dirFd, name, value, sizeof value);
  uint32_t word = WordOf(&st, value, size);
  if (modifyMode) {
    uint32_t changed = (word | setMask) & clearMask;
    int error = changed != word ? WriteWord(dirFd, name, &st, word, changed) : 0;
    if (error == 0) return;
    char column[6];
    FillColumn(changed, column);
    EmitLine(column, pathLength, " - write failed\n\n");
    return;
  }
  char column[6];
  FillColumn(word, column);
  EmitLine(column, pathLength, "\n");
}

static void Walk(int dirFd, size_t pathLength, size_t depth) {
  struct Level* level = LevelAt(depth);
  if (ReadDirectory(dirFd, level) != 0) {
    EmitLine("", pathLength, " - listing failed\n\n");
    return;
  }
  path[pathLength] = '/';
  for (size_t i = 0; i < level->count; ++i) {
    const char* name = level->names + level->entries[i].nameOffset;
    if (!Matches(pattern, name)) continue;
    size_t length = strlen(name);
    memcpy(path + pathLength + 1, name, length + 1);
    ProcessEntry(dirFd, name, pathLength + 1 + length);
  }
  if (!recurse) return;
  for (size_t i = 0; i < level->count; ++i) {
    // `level` may move when a deeper level is added.
    level = &levels[depth];
    const char* name = level->names + level->entries[i].nameOffset;
    unsigned char type = level->entries[i].type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type != DT_DIR) continue;
    size_t length = strlen(name);
    if (pathLength + 1 + length + 1 >= sizeof path) continue;
    path[pathLength] = '/';
    memcpy(path + pathLength + 1, name, length + 1);
    int childFd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd < 0) {
      EmitLine("", pathLength + 1 + length, " - open failed\n\n");
      continue;
    }
    Walk(childFd, pathLength + 1 + length, depth + 1);
    close(childFd);
  }
}

static int ParseClause(const char* arg) {
  uint32_t bits = 0;
  for (const char* p = arg + 1; *p; ++p) {
    switch (*p | 0x20) {
      case 'r': bits |= kReadOnly; break;
      case 'h': bits |= kHidden; break;
      case 's': bits |= kSystem; break;
      case 'a': bits |= kArchive; break;
      default: return 0;
    }
  }
  if (arg[0] == '+') {
    setMask |= bits;
  } else {
    clearMask &= ~bits;
  }
  modifyMode = 1;
  return 1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if ((arg[0] == '/' && (arg[1] | 0x20) == 's' && arg[2] == 0)) {
      recurse = 1;
    } else if (strcmp(arg, "--read-twice") == 0) {
      readTwice = 1;
    } else if (strcmp(arg, "--full-paths") == 0) {
      fullPaths = 1;
    } else if ((arg[0] == '+' || arg[0] == '-') && arg[1] && ParseClause(arg)) {
    } else if (strchr(arg, '/') == NULL) {
      pattern = arg;
    } else {
      fprintf(stderr, "usage: refwalk [--read-twice] [--full-paths] [/S] [+RHSA|-RHSA ...] "
                      "pattern\n");
      return 1;
    }
  }
  if (!getcwd(path, sizeof path - 512)) return 2;
  size_t length = strlen(path);
  if (length == 1) length = 0;  // "/" itself: names follow the one separator
  int dirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 2;
  Walk(dirFd, length, 0);
  FlushOutput();
  return 0;
}
