#pragma once
// Public face of wifi/.
