#pragma once
// Public face of app/windows_setup/.
