// Map from a thread id to the transaction state prepared for that thread.
#pragma once

void initQXManageTIdToTLocal();
