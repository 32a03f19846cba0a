#pragma once
// Public face of app/discovery/.
