/* The program an update test installs and restarts into: writes its process id, its
   arguments and its open descriptors to the file named by its first argument. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* out = fopen(argv[1], "we");
  if (out == NULL) return 3;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return 4;
  const int own = dirfd(fds);
  const int report = fileno(out);
  fprintf(out, "pid %ld\n", (long)getpid());
  for (int i = 0; i < argc; ++i) fprintf(out, "arg %s\n", argv[i]);
  for (struct dirent* e; (e = readdir(fds)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd != own && fd != report) fprintf(out, "fd %d\n", fd);
  }
  closedir(fds);
  return fclose(out) == 0 ? 0 : 5;
}
