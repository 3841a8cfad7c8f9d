// File-based keywords: files fetched from the collector and cached.
#pragma once

// Create every missing directory of `path` (mkdir -p); 1 on success, 0 on failure.
int mkdir_ex(const char* path);
