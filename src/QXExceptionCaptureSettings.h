// Exception capture settings of an instance.
#pragma once

int getExceptionCaptureMode();
