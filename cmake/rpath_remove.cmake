# cmake -DFILE=<elf> -P rpath_remove.cmake: removes the file's run-time
# search path (an installed program's $ORIGIN/../lib, which a system
# install does not need).
file(RPATH_REMOVE FILE "${FILE}")
