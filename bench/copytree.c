// SPDX-License-Identifier: MIT
// copytree: makes and removes the fresh copies that the change jobs write.
//
//   copytree SOURCE DEST     copy a tree of directories and empty files, with
//                            each entry's mode and user.DOSATTRIB byte for byte
//   copytree --remove DIR    remove such a tree
//
// Every change job of every round gets a copy as the generator left the tree,
// so each one must be cheap to make: `cp -a` takes 17 s for 300k files here,
// this takes a few, by copying (and removing) several directories at once.
// It runs outside the clock. Only what the benchmark's trees hold is copied:
// directories, regular files (their size is 0) and that one attribute.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char kAttribName[] = "user.DOSATTRIB";

// Directories still to do, by path relative to the roots, and the ones done
// (for removal: emptied, to be removed deepest first).
static char** pending;
static size_t pendingCount, pendingCapacity;
static char** finished;
static size_t finishedCount, finishedCapacity;
static int busy;
static int failed;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

static int sourceRoot = -1;
static int destRoot = -1;
static const char* sourcePath;
static const char* destPath;
static int removing;

static void Fail(const char* what, const char* path) {
  fprintf(stderr, "copytree: %s %s: %s\n", what, path, strerror(errno));
  __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
}

static void Push(char*** list, size_t* count, size_t* capacity, char* path) {
  if (*count == *capacity) {
    *capacity = *capacity ? *capacity * 2 : 1024;
    *list = realloc(*list, *capacity * sizeof **list);
    if (!*list) exit(3);
  }
  (*list)[(*count)++] = path;
}

static char* Join(const char* dir, const char* name) {
  size_t a = strlen(dir), b = strlen(name);
  char* path = malloc(a + b + 2);
  if (!path) exit(3);
  memcpy(path, dir, a);
  path[a] = '/';
  memcpy(path + a + 1, name, b + 1);
  return path;
}

static void CopyAttribute(int fromFd, int toFd, const char* path) {
  char value[256];
  ssize_t n = fgetxattr(fromFd, kAttribName, value, sizeof value);
  if (n < 0) {
    if (errno != ENODATA) Fail("read attribute of", path);
    return;
  }
  if (fsetxattr(toFd, kAttribName, value, (size_t)n, 0) != 0) Fail("write attribute of", path);
}

// An empty file needs no descriptor: mknodat makes it with its mode (the umask
// is 0), and the attribute goes by path. Half the calls of open, copy, chmod and
// two closes, which counts in one flat directory, whose creates the file
// system makes one at a time.
static void CopyFile(const char* path, const struct stat* st) {
  if (mknodat(destRoot, path, S_IFREG | (st->st_mode & 07777), 0) != 0) return Fail("create", path);
  char from[PATH_MAX], to[PATH_MAX];
  if (snprintf(from, sizeof from, "%s/%s", sourcePath, path) >= (int)sizeof from ||
      snprintf(to, sizeof to, "%s/%s", destPath, path) >= (int)sizeof to) {
    errno = ENAMETOOLONG;
    return Fail("copy", path);
  }
  char value[256];
  ssize_t n = lgetxattr(from, kAttribName, value, sizeof value);
  if (n < 0) {
    if (errno != ENODATA) Fail("read attribute of", path);
    return;
  }
  if (lsetxattr(to, kAttribName, value, (size_t)n, 0) != 0) Fail("write attribute of", path);
}

// Copies or empties one directory; its subdirectories become new work.
static void Process(char* path) {
  int dirFd = openat(removing ? destRoot : sourceRoot, path,
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return Fail("open", path);
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return Fail("list", path);
  }
  for (struct dirent* d; (d = readdir(dir)) != NULL;) {
    if (d->d_name[0] == '.' && (!d->d_name[1] || (d->d_name[1] == '.' && !d->d_name[2]))) continue;
    char* child = Join(path, d->d_name);
    struct stat st;
    if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("stat", child);
      free(child);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!removing) {
        if (mkdirat(destRoot, child, 0700) != 0) Fail("mkdir", child);
        int from = openat(sourceRoot, child, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int to = openat(destRoot, child, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (from >= 0 && to >= 0) {
          CopyAttribute(from, to, child);
          if (fchmod(to, st.st_mode & 07777) != 0) Fail("chmod", child);
        }
        if (from >= 0) close(from);
        if (to >= 0) close(to);
      }
      pthread_mutex_lock(&lock);
      Push(&pending, &pendingCount, &pendingCapacity, child);
      pthread_cond_broadcast(&changed);
      pthread_mutex_unlock(&lock);
      continue;
    }
    if (removing) {
      if (unlinkat(dirFd, d->d_name, 0) != 0) Fail("unlink", child);
    } else if (S_ISREG(st.st_mode)) {
      CopyFile(child, &st);
    } else {
      errno = EINVAL;
      Fail("cannot copy", child);
    }
    free(child);
  }
  closedir(dir);
}

static void* Worker(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  for (;;) {
    while (pendingCount == 0 && busy > 0) pthread_cond_wait(&changed, &lock);
    if (pendingCount == 0) break;
    char* path = pending[--pendingCount];
    busy++;
    pthread_mutex_unlock(&lock);
    Process(path);
    pthread_mutex_lock(&lock);
    Push(&finished, &finishedCount, &finishedCapacity, path);
    busy--;
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

static size_t Depth(const char* path) {
  size_t depth = 0;
  for (; *path; ++path) depth += *path == '/';
  return depth;
}

static int DeeperFirst(const void* a, const void* b) {
  size_t x = Depth(*(char*const*)a), y = Depth(*(char*const*)b);
  return x < y ? 1 : x > y ? -1 : 0;
}

static int RunWorkers(void) {
  cpu_set_t cpus;
  int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
  if (threads > 8) threads = 8;
  pthread_t ids[8];
  char* root = malloc(2);
  if (!root) exit(3);
  strcpy(root, ".");
  Push(&pending, &pendingCount, &pendingCapacity, root);
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, Worker, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  return failed;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--remove") == 0) {
    removing = 1;
    destRoot = open(argv[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (destRoot < 0) {
      if (errno == ENOENT) return 0;
      perror(argv[2]);
      return 1;
    }
    if (RunWorkers()) return 1;
    qsort(finished, finishedCount, sizeof *finished, DeeperFirst);
    for (size_t i = 0; i < finishedCount; ++i) {
      if (strcmp(finished[i], ".") == 0) continue;
      if (unlinkat(destRoot, finished[i], AT_REMOVEDIR) != 0) Fail("rmdir", finished[i]);
    }
    close(destRoot);
    if (rmdir(argv[2]) != 0) Fail("rmdir", argv[2]);
    return failed;
  }
  if (argc != 3 || argv[1][0] == '-') {
    fprintf(stderr, "usage: copytree SOURCE DEST | copytree --remove DIR\n");
    return 2;
  }
  umask(0);
  sourcePath = argv[1];
  destPath = argv[2];
  sourceRoot = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sourceRoot < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (fstat(sourceRoot, &st) != 0 || mkdir(argv[2], 0700) != 0) {
    perror(argv[2]);
    return 1;
  }
  destRoot = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destRoot < 0) {
    perror(argv[2]);
    return 1;
  }
  CopyAttribute(sourceRoot, destRoot, argv[2]);
  if (fchmod(destRoot, st.st_mode & 07777) != 0) Fail("chmod", argv[2]);
  return RunWorkers();
}
