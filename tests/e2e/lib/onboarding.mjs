// The first-run guide as a member goes through it in the real page: the steps are recognised by their
// title, devices are chosen in the guide's own lists, and every step is left with its "Continuer" button.
import { waitFor } from './app.mjs';
import { click } from './page.mjs';

// The title of the guide's current step (or of whatever page shows a top-level heading).
export const heading = (session) => session.execute(() => document.querySelector('h1')?.textContent ?? null);

export const waitStep = (session, title, timeoutMs = 20000) =>
  waitFor(`the step "${title}"`, async () => (await heading(session)) === title, timeoutMs);

// Chooses `value` in the labelled device list, or its first device when `value` is null; answers the value
// chosen. The list is opened and the option clicked, as a member does (the list stays open until the device
// wanted is listed).
export function choose(session, label, value) {
  return waitFor(`"${value ?? 'a device'}" in "${label}"`, () =>
    session.execute(
      (text, wanted) => {
        const l = [...document.querySelectorAll('label')].find((e) => e.textContent === text);
        const field = l && document.getElementById(l.htmlFor);
        if (!field) return false;
        if (field.getAttribute('aria-expanded') !== 'true') field.click();
        const options = [...document.querySelectorAll('[role="listbox"] [role="option"]')];
        const values = options.map((o) => o.dataset.value).filter((v) => v !== '');
        const v = wanted ?? values[0];
        if (!v || !values.includes(v)) return false;
        options.find((o) => o.dataset.value === v).click();
        return v;
      },
      label,
      value,
    ),
  );
}

// From "Bienvenue" to the test step: with the profile a fresh start offers (a virtual cable), the member mixes their
// real microphone (the first input listed) into the virtual cable, listens on `monitoring` and sends to
// `virtual`. Answers the microphone's id.
export async function guideToTestStep(session, { monitoring, virtual }) {
  await waitStep(session, 'Bienvenue');
  await click(session, 'Continuer');
  await waitStep(session, 'Serveur');
  await click(session, 'Continuer');
  await waitStep(session, 'Votre installation');
  const microphone = await choose(session, 'Votre microphone réel', null);
  await click(session, 'Continuer');
  await waitStep(session, 'Votre casque');
  await choose(session, 'Votre casque ou vos enceintes', monitoring);
  await click(session, 'Continuer');
  await waitStep(session, 'Sortie virtuelle');
  await choose(session, 'Choisissez votre câble virtuel', virtual);
  await click(session, 'Continuer');
  await waitStep(session, 'Tester le son');
  return microphone;
}

// From the test step to the application's main layout.
export async function finishGuide(session) {
  await click(session, 'Continuer');
  await waitStep(session, 'Apparence');
  await click(session, 'Continuer');
  await waitStep(session, 'Terminé');
  await click(session, 'Ouvrir QuillBarrow');
  await waitFor('the main layout', () => session.execute(() => document.querySelector('.app-shell') !== null));
}
