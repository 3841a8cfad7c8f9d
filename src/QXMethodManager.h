// The method table and its versions.
#pragma once

// Installs a new instrumentation profile as a new version of the method
// table; null leaves the table without a profile.
void setMethodHashMapNode(const char* profile);
