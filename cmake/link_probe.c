/* Linked against every library the program links, none dropped as unneeded, so that ldd
   shows the licence page's generator the whole tree of libraries the program loads. */
int main(void) { return 0; }
