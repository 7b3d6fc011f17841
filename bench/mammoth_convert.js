// Converts every .docx of a folder with mammoth in this one process; prints the best of
// PASSES passes in seconds. Run by compare_docx.sh with mammoth installed in a temporary folder.
const fs = require("fs");
const path = require("path");
const mammoth = require("mammoth");

async function main() {
  const dir = process.argv[2];
  const passes = Number(process.argv[3] || 3);
  const files = fs.readdirSync(dir).filter((f) => f.endsWith(".docx")).sort();
  const convert = mammoth.convertToMarkdown || mammoth.convertToHtml;
  let best = Infinity;
  for (let p = 0; p < passes; p++) {
    const start = process.hrtime.bigint();
    for (const f of files) {
      await convert({ path: path.join(dir, f) });
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    best = Math.min(best, seconds);
  }
  process.stdout.write(best.toFixed(6) + "\n");
}

main().catch((e) => {
  process.stderr.write(String(e) + "\n");
  process.exit(1);
});
