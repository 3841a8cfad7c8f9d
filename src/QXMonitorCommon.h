// The monitor data model of each transaction state and the registry of models.
#pragma once

void initThreadBasedModelMap();
