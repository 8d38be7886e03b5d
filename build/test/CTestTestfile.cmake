# CMake generated Testfile for 
# Source directory: /work/wt/module
# Build directory: /work/wt/module/build/test
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("webapi")
subdirs("module")
subdirs("platform")
subdirs("tests")
subdirs("bench")
