// SPDX-License-Identifier: MIT
// slowfs: a FUSE file system that shows a directory as it is and makes every
// call wait a fixed time first, as a network mount waits on each round trip.
//
//   slowfs [--delay-us N] SOURCE MOUNTPOINT [FUSE options, e.g. -f -s]
//
// Every operation the kernel sends (lookup, getattr, opendir, readdir,
// getxattr, listxattr, setxattr, chmod, ...) sleeps N microseconds (default
// 200) and then makes the same call on SOURCE. The kernel keeps nothing:
// entry, attribute and negative lookups time out at once, so each system call
// of a walk costs its own round trips, the same in every run.
//
// The daemon serves calls on as many threads as arrive at once (libfuse's
// multithreaded loop, up to kMaxThreads), so that calls made in parallel wait
// in parallel, as on a real server; -s serves them one at a time, to show the
// difference.
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static long delayNs = 200000;
static int sourceFd = -1;
static char sourcePath[PATH_MAX];

// Sleeping until a deadline keeps the delay the same however the sleep was
// interrupted; the timer slack of 1 ns (set in main, inherited by every
// thread libfuse starts) keeps the kernel from adding its default 50 us.
static void Wait(void) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += delayNs;
  until.tv_sec += until.tv_nsec / 1000000000L;
  until.tv_nsec %= 1000000000L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
}

// FUSE paths start with "/"; relative to SOURCE's descriptor they drop it.
static const char* Relative(const char* path) { return path[1] ? path + 1 : "."; }

// The xattr calls have no descriptor-relative form in glibc: full path.
static int FullPath(const char* path, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s", sourcePath, path);
  return n > 0 && (size_t)n < size ? 0 : -ENAMETOOLONG;
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  // By path even for an open entry: a directory's handle is a DIR*.
  (void)fi;
  Wait();
  return fstatat(sourceFd, Relative(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int ReadLink(const char* path, char* buf, size_t size) {
  Wait();
  ssize_t n = readlinkat(sourceFd, Relative(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

static int OpenDir(const char* path, struct fuse_file_info* fi) {
  Wait();
  int fd = openat(sourceFd, Relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    close(fd);
    return -error;
  }
  fi->fh = (uint64_t)(uintptr_t)dir;
  return 0;
}

// The whole directory in one reply (offset 0 to the filler): libfuse hands it
// to the kernel in as many pieces as the kernel asks for.
static int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  Wait();
  DIR* dir = (DIR*)(uintptr_t)fi->fh;
  rewinddir(dir);
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (!d) return errno ? -errno : 0;
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = d->d_ino;
    st.st_mode = (mode_t)DTTOIF(d->d_type);
    if (fill(buf, d->d_name, &st, 0, 0)) return 0;
  }
}

static int ReleaseDir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  Wait();
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* fi) {
  Wait();
  int fd = openat(sourceFd, Relative(path), (fi->flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  Wait();
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int Release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  Wait();
  close((int)fi->fh);
  return 0;
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)fi;
  Wait();
  return fchmodat(sourceFd, Relative(path), mode, 0) == 0 ? 0 : -errno;
}

static int GetXattr(const char* path, const char* name, char* value, size_t size) {
  Wait();
  char full[PATH_MAX];
  int error = FullPath(path, full, sizeof full);
  if (error) return error;
  ssize_t n = lgetxattr(full, name, value, size);
  return n < 0 ? -errno : (int)n;
}

static int ListXattr(const char* path, char* list, size_t size) {
  Wait();
  char full[PATH_MAX];
  int error = FullPath(path, full, sizeof full);
  if (error) return error;
  ssize_t n = llistxattr(full, list, size);
  return n < 0 ? -errno : (int)n;
}

static int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  Wait();
  char full[PATH_MAX];
  int error = FullPath(path, full, sizeof full);
  if (error) return error;
  return lsetxattr(full, name, value, size, flags) == 0 ? 0 : -errno;
}

static int RemoveXattr(const char* path, const char* name) {
  Wait();
  char full[PATH_MAX];
  int error = FullPath(path, full, sizeof full);
  if (error) return error;
  return lremovexattr(full, name) == 0 ? 0 : -errno;
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttr,
    .readlink = ReadLink,
    .opendir = OpenDir,
    .readdir = ReadDir,
    .releasedir = ReleaseDir,
    .open = Open,
    .read = Read,
    .release = Release,
    .chmod = Chmod,
    .getxattr = GetXattr,
    .listxattr = ListXattr,
    .setxattr = SetXattr,
    .removexattr = RemoveXattr,
};

// Threads enough for every caller of the benchmark at once (8 read-ahead
// workers and the walk) with room to spare; libfuse's default is 10.
enum { kMaxThreads = 32 };

static int Serve(struct fuse_args* args) {
  struct fuse_cmdline_opts opts;
  if (fuse_parse_cmdline(args, &opts) != 0) return 2;
  if (!opts.mountpoint) {
    fprintf(stderr, "slowfs: no mount point\n");
    return 2;
  }
  int status = 1;
  struct fuse* fuse = fuse_new(args, &kOperations, sizeof kOperations, NULL);
  if (fuse && fuse_mount(fuse, opts.mountpoint) == 0) {
    struct fuse_session* session = fuse_get_session(fuse);
    if (fuse_daemonize(opts.foreground) == 0 && fuse_set_signal_handlers(session) == 0) {
      if (opts.singlethread) {
        status = fuse_loop(fuse);
      } else {
        struct fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, kMaxThreads);
        fuse_loop_cfg_set_idle_threads(config, kMaxThreads);
        status = fuse_loop_mt(fuse, config);
        fuse_loop_cfg_destroy(config);
      }
      fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fuse);
  }
  if (fuse) fuse_destroy(fuse);
  free(opts.mountpoint);
  return status ? 1 : 0;
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--delay-us") == 0) {
    delayNs = atol(argv[2]) * 1000L;
    first = 3;
  }
  if (argc - first < 2) {
    fprintf(stderr, "usage: slowfs [--delay-us N] SOURCE MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  if (!realpath(argv[first], sourcePath)) {
    perror(argv[first]);
    return 2;
  }
  sourceFd = open(sourcePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sourceFd < 0) {
    perror(sourcePath);
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // libfuse sees its own argv: program name, mount point, options.
  char* fuseArgv[64];
  int fuseArgc = 0;
  fuseArgv[fuseArgc++] = argv[0];
  for (int i = first + 1; i < argc && fuseArgc < 63; ++i) fuseArgv[fuseArgc++] = argv[i];
  fuseArgv[fuseArgc] = NULL;
  struct fuse_args args = FUSE_ARGS_INIT(fuseArgc, fuseArgv);
  int status = Serve(&args);
  fuse_opt_free_args(&args);
  return status;
}
