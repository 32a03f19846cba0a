#pragma once
// Public face of ios/.
