// The "les-quillos-logo": a rounded Q monogram with a hole, one filled shape under a pink-to-violet gradient.
// Embedded in the script as a data address.
export const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96" role="img">' +
  '<title>Logo Les Quillos</title>' +
  '<defs><linearGradient id="quillo-gradient" x1="18" y1="12" x2="82" y2="88" gradientUnits="userSpaceOnUse">' +
  '<stop offset="0" stop-color="#ff718d"/><stop offset="1" stop-color="#9670f5"/></linearGradient></defs>' +
  '<path fill="url(#quillo-gradient)" d="M46 11A35 35 0 0 1 46 81A35 35 0 0 1 46 11Z' +
  'M46 29A17 17 0 0 0 46 63A17 17 0 0 0 46 29Z' +
  'M57 67L67 57L85 75A7 7 0 0 1 75 85Z"/></svg>';

export const logoUrl = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(LOGO_SVG)}`;
