# CMake generated Testfile for 
# Source directory: /work/main/platform
# Build directory: /work/main/build/test/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("config")
