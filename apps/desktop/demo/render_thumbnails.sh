#!/bin/sh
# Renders slide_1.jpg .. slide_3.jpg (480 x 270) of the demo project from
# small HTML pages: chromium takes a 1920 x 1080 screenshot of each page,
# ffmpeg scales it and encodes the JPEG. Run from any folder; writes next to
# this script. Needs Debian's chromium and ffmpeg.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

style='
  * { margin: 0; padding: 0; box-sizing: border-box; }
  html, body { width: 1920px; height: 1080px; overflow: hidden; }
  body { font-family: "DejaVu Sans", "Liberation Sans", sans-serif; position: relative; }
  .abs { position: absolute; }
  .light { background: #f5f7fa; color: #1d2733; }
  .dark { background: #0f1c2b; color: #f2f5f8; }
  .title { left: 122px; top: 104px; width: 1675px; font-size: 76px; font-weight: 700; }
  .rule { left: 122px; top: 223px; width: 158px; height: 7px; background: #17a2a2; }
  .footer { top: 1005px; font-size: 30px; color: #6b7885; }
'

page() { # name body-class content
  cat > "$work/$1.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><style>$style</style></head>
<body class="$2">$3</body></html>
HTML
}

page slide_1 dark '
  <div class="abs" style="left:0;top:0;width:50px;height:1080px;background:#17a2a2"></div>
  <div class="abs" style="left:166px;top:209px;font-size:34px;color:#8fb3c7">Tavrel Sample Deck · Charts</div>
  <div class="abs" style="left:166px;top:300px;width:1470px;font-size:132px;font-weight:700;line-height:1.15">2026 Business Review</div>
  <div class="abs" style="left:166px;top:655px;font-size:44px;color:#c9d6e0">Management Meeting · Data as of September 2026</div>
  <div class="abs" style="left:166px;top:785px;width:317px;height:6px;background:#17a2a2"></div>
  <div class="abs" style="left:166px;top:943px;font-size:30px;color:#7f93a3">Sample data · Not real business figures</div>'

# Clustered bars: revenue and profit for Q1 to Q4 (millions).
bars=''
x=260
for q in "Q1 15.8 6.1" "Q2 17.9 7.2" "Q3 19.6 8.3" "Q4 22.3 9.6"; do
  set -- $q
  rh=$(awk "BEGIN { printf \"%d\", $2 * 20 }")
  ph=$(awk "BEGIN { printf \"%d\", $3 * 20 }")
  bars="$bars
  <div class=\"abs\" style=\"left:${x}px;top:$((900 - rh))px;width:120px;height:${rh}px;background:#1f6fb2\"></div>
  <div class=\"abs\" style=\"left:$((x + 130))px;top:$((900 - ph))px;width:120px;height:${ph}px;background:#17a2a2\"></div>
  <div class=\"abs\" style=\"left:$((x + 90))px;top:915px;font-size:34px;color:#3d4b59\">$1</div>"
  x=$((x + 390))
done
page slide_2 light "
  <div class=\"abs title\">Quarterly Revenue &amp; Profit · Group</div>
  <div class=\"abs rule\"></div>
  <div class=\"abs\" style=\"left:200px;top:900px;width:1520px;height:3px;background:#9aa7b3\"></div>
  $bars
  <div class=\"abs\" style=\"left:1380px;top:290px;font-size:32px\"><span style=\"display:inline-block;width:28px;height:28px;background:#1f6fb2;vertical-align:middle\"></span> Revenue</div>
  <div class=\"abs\" style=\"left:1380px;top:340px;font-size:32px\"><span style=\"display:inline-block;width:28px;height:28px;background:#17a2a2;vertical-align:middle\"></span> Gross profit</div>
  <div class=\"abs footer\" style=\"left:122px\">2026 Business Review</div>
  <div class=\"abs footer\" style=\"left:1668px\">02 / 03</div>"

page slide_3 light '
  <div class="abs title">Key Takeaways</div>
  <div class="abs rule"></div>
  <div class="abs" style="left:122px;top:281px;width:1584px;font-size:40px;line-height:1.4;color:#3d4b59">This review answers three questions: where growth came from, what weighed on profit, and where we are placing our bets next year.</div>
  <ul class="abs" style="left:170px;top:440px;width:1560px;font-size:46px;line-height:2.1">
    <li>Growth came from subscriptions and the Japan market</li>
    <li>Channel costs and support headcount weighed on profit</li>
    <li>Next year: template ecosystem and offline deployment</li>
    <li>We also need to add a customer success lead</li>
  </ul>
  <div class="abs footer" style="left:122px">2026 Business Review</div>
  <div class="abs footer" style="left:1668px">03 / 03</div>'

for n in 1 2 3; do
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
    --user-data-dir="$work/profile" --window-size=1920,1080 \
    --screenshot="$work/slide_$n.png" "file://$work/slide_$n.html" >/dev/null 2>&1
  ffmpeg -loglevel error -y -i "$work/slide_$n.png" -vf scale=480:270:flags=lanczos \
    -q:v 3 -frames:v 1 "$here/slide_$n.jpg"
done
