// Marks what a host library or an API module exports when it is built with
// hidden visibility by default.
#pragma once

#define ZEDA_EXPORT __attribute__((visibility("default")))
