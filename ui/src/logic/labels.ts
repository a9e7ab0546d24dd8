/**
 * Text from outside (a model server, an MCP server, a file) shown where the window system draws
 * it in a window of its own as wide as its longest line: a selector's options (WebKitGTK's popup)
 * and tooltips. A window wider than the display's limit ends the program.
 */

/** At most this many characters of such text in one label. */
export const LABEL_LIMIT = 64;

/** At most this many characters in a tooltip: a setting's bound, so a stored name shows whole. */
export const TOOLTIP_LIMIT = 4096;

/** A tooltip wraps only where its text allows; a word longer than this gets a place to break. */
const WORD_LIMIT = 40;

/**
 * The text as it fits a label: unchanged when it has at most `limit` characters, else cut in the
 * middle with an ellipsis, so that its start and its end (where names of one family differ)
 * both stay. Counts code points, so a character is never split.
 */
export function cutLabel(text: string, limit = LABEL_LIMIT): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  const kept = Math.max(limit - 1, 0);
  const tail = Math.floor(kept / 3);
  return `${chars.slice(0, kept - tail).join('')}…${tail > 0 ? chars.slice(chars.length - tail).join('') : ''}`;
}

/**
 * The whole text for a tooltip (cut at the end past TOOLTIP_LIMIT characters), with an invisible
 * break opportunity (U+200B) after every WORD_LIMIT characters that hold no white space.
 */
export function tooltipText(text: string): string {
  let chars = Array.from(text);
  if (chars.length > TOOLTIP_LIMIT) chars = [...chars.slice(0, TOOLTIP_LIMIT - 1), '…'];
  let out = '';
  let run = 0;
  for (const c of chars) {
    out += c;
    run = /\s/u.test(c) ? 0 : run + 1;
    if (run === WORD_LIMIT) {
      out += '\u200b';
      run = 0;
    }
  }
  return out;
}

/**
 * The text with each run of more than `limit` characters without white space cut as cutLabel
 * cuts a label: a sentence that quotes an outside name keeps its words and the name's ends.
 */
export function cutWords(text: string, limit = LABEL_LIMIT): string {
  return text.replace(/\S+/gu, (word) => cutLabel(word, limit));
}

/** How the core names a tool server's tools: the server's name and the tool's, after this. */
export const OUTSIDE_TOOL_PREFIX = 'mcp__';

/**
 * The text with each word that names a tool server's tool (it begins with OUTSIDE_TOOL_PREFIX)
 * cut as cutLabel cuts a label; everything else stays as it is.
 */
export function cutToolNames(text: string, limit = LABEL_LIMIT): string {
  return text.replace(/(?<!\S)mcp__\S*/gu, (word) => cutLabel(word, limit));
}
