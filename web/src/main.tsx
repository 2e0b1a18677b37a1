import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import App from './App';
import './styles.css';

// The web font's stylesheet comes from the network: requested once the page runs and applied when it arrives, it
// holds neither the page's scripts nor its first frame (an @import in the page's own stylesheet held both until
// the answer, or the failure, arrived). A sheet whose media does not match blocks nothing; the text shows in the
// fallback font until then.
const FONT_STYLESHEET = 'https://fonts.googleapis.com/css2?family=DM+Sans:wght@400;500;600;700&display=swap';

function requestWebFont(): void {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.media = 'print';
  link.addEventListener('load', () => (link.media = 'all'), { once: true });
  link.href = FONT_STYLESHEET;
  document.head.append(link);
}

// The first screen is rendered at once, and its effects (the session restored, the native settings read) run
// before its first frame is drawn, not in a later task after it.
const root = createRoot(document.getElementById('root')!);
flushSync(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
requestWebFont();
