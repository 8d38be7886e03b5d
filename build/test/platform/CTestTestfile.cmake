# CMake generated Testfile for 
# Source directory: /work/wt/module/platform
# Build directory: /work/wt/module/build/test/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("config")
