import { runnerImport } from "vite";
const { module } = await runnerImport("/tmp/p39/cold.ts");
console.log(module.run());
