#pragma once
// Public face of app/links/.
