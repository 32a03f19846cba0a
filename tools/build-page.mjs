// Builds resources/ui.html from page/ui.template.html with Leaflet inlined: the program serves exactly one
// page address, so the page cannot load scripts or styles from anywhere else.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const read = (p) => readFileSync(join(root, p), "utf8");
const css = read("page/vendor/leaflet/leaflet.css");
const js = read("page/vendor/leaflet/leaflet.js");
if (/<\/(script|style)/i.test(js + css)) throw new Error("vendored code would end its inline element early");
const page = read("page/ui.template.html")
  .replace("/*LEAFLET_CSS*/", () => css)
  .replace("/*LEAFLET_JS*/", () => js);
writeFileSync(join(root, "resources/ui.html"), page);
console.log("resources/ui.html written (" + page.length + " bytes)");
