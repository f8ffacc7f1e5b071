import { activityTitle, htmlToText } from './activities';

describe('HubSpot bodies as text', () => {
  it.each([
    ['<p>Hallo<br>Welt</p>', 'Hallo\nWelt'],
    ['Zeile 1<BR/>Zeile 2<br />Zeile 3', 'Zeile 1\nZeile 2\nZeile 3'],
    ['<div>  eins\t\tzwei </div>', 'eins zwei'],
    ['a <br>  <br> b', 'a\nb'],
    ['&lt;script&gt;alert(1)&lt;/script&gt;', '<script>alert(1)</script>'],
    ['Tom &amp; Jerry&nbsp;&quot;zitiert&quot; &#39;x&#39;', 'Tom & Jerry "zitiert" \'x\''],
    ['&amp;lt; bleibt', '&lt; bleibt'],
    ['<img src=x onerror=alert(1)>Bild', 'Bild'],
    ['<p></p>', ''],
  ])('turns %j into %j', (html, text) => {
    expect(htmlToText(html)).toBe(text);
  });

  it('keeps a title of 180 characters and cuts a longer one to 177 and "…"', () => {
    expect(activityTitle('t'.repeat(180))).toBe('t'.repeat(180));
    expect(activityTitle('t'.repeat(181))).toBe(`${'t'.repeat(177)}…`);
    expect(activityTitle(`${'t'.repeat(176)}😀😀😀😀`)).toBe(`${'t'.repeat(176)}…`);
  });
});
