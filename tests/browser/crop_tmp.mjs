// usage: node crop_tmp.mjs file.png height
import { launch_browser } from "./support.mjs";
import { readFileSync } from "node:fs";
const [file, h = "900"] = process.argv.slice(2);
const b = await launch_browser();
const p = await (await b.newContext({ viewport: { width: 1300, height: 1000 } })).newPage();
const data = readFileSync(file).toString("base64");
await p.setContent(`<body style="margin:0"><img id=i src="data:image/png;base64,${data}"></body>`);
const { w, hh } = await p.evaluate(() => { const i = document.getElementById("i"); return { w: i.naturalWidth, hh: i.naturalHeight }; });
const out = [];
for (let y = 0, n = 0; y < hh; y += Number(h), n++) {
  const path = `/tmp/ui24dbg/crops/${file.split("/").pop().replace(".png", "")}-${n}.png`;
  await p.screenshot({ path, clip: { x: 0, y, width: w, height: Math.min(Number(h), hh - y) }, fullPage: true });
  out.push(path);
}
console.log(w, hh, out.join(" "));
await b.close();
