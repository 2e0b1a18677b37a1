/// <reference types="vite/client" />
declare const __QB_VERSION__: string;
